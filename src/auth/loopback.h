// The loopback end of a sign-in: a listener on the loopback addresses at the redirect URI's port,
// and the wait for the browser's redirect to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumark::auth {

// The loopback addresses a sign-in listens on.
enum class LoopbackAddresses {
  kIpv4,         // 127.0.0.1
  kIpv4AndIpv6,  // 127.0.0.1 and [::1]
};

// What a redirect URI's host (as the URL parser writes it) needs: "127.0.0.1" the IPv4 loopback;
// "localhost" both, since a browser may resolve it to [::1] and try that first, and whoever
// listens there would receive the callback; nullopt for any other host, which cannot be one.
std::optional<LoopbackAddresses> loopback_addresses_for(std::string_view redirect_host);

// Listening TCP sockets at one port on the loopback addresses, closed with their owner.
// Close-on-exec, and bound with SO_REUSEADDR so that a new sign-in can bind right after a finished
// one (never SO_REUSEPORT: no one else may listen on the port while it is held); the [::1] one with
// IPV6_V6ONLY.
class LoopbackListener {
 public:
  // Binds every address asked for, or none. Fails with the system's message and its number:
  // "Address already in use (os error 98)". With port 0 the system picks one for 127.0.0.1 and
  // [::1] takes the same. On a machine without IPv6 (no IPv6 sockets, or no ::1 on the loopback)
  // nobody can take [::1] either: the listener holds 127.0.0.1 alone and says so in the log, at
  // info.
  static Result<LoopbackListener> bind(uint16_t port, LoopbackAddresses addresses = LoopbackAddresses::kIpv4);

  LoopbackListener(LoopbackListener&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // One listening socket per address held, 127.0.0.1's first.
  std::span<const int> fds() const { return fds_; }
  // The port they listen on.
  uint16_t port() const;

 private:
  explicit LoopbackListener(std::vector<int> fds) : fds_(std::move(fds)) {}
  std::vector<int> fds_;
};

// A sign-in that was started and waits for the browser.
struct PkceSession {
  std::string code_verifier;
  std::string redirect_uri;  // as the URL parser writes it back
  std::string state;         // sent with the authorization request; the callback must carry it
  LoopbackListener listener;
};

struct CallbackLimits {
  // How long one connection may take to deliver its request line.
  std::chrono::milliseconds read_time{std::chrono::seconds(10)};
  // How many bytes that line may take, its end included.
  std::size_t request_line_bytes = 8192;
};

// What a wait has done so far, counted on its thread: for a test to tell a wait that neither spins
// nor holds the browser up without timing it.
struct WaitActivity {
  uint64_t wakeups = 0;       // returns from poll()
  uint64_t idle_wakeups = 0;  // of those, ones after which nothing was accepted, read or closed, and no
                              // rest began or ran out: a wait that spins makes these
  uint64_t accepted = 0;      // connections accepted
  uint64_t bytes_read = 0;    // from every connection
  uint64_t stalls = 0;        // times accepting failed for want of descriptors or memory, and a rest began
  uint64_t rests = 0;         // rests that ran out, after which the listeners are watched again
};
// Called on the waiting thread after each wake-up, with the counts so far; must not block for long.
using WaitObserver = std::function<void(const WaitActivity&)>;

struct AuthorizationCode {
  std::string code;
  std::string code_verifier;
};

// What a wait cancelled by a newer sign-in answers.
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled: a new sign-in was started";

// Serves connections on the session's listener, on each of its sockets, until the browser's
// callback arrives: a GET whose target is the redirect URI's path with a query whose first "state"
// is the session's. That one is answered with the success page (a code and no error) or the
// failure page, and decides the outcome: the code with the session's verifier, "Microsoft sign-in
// failed: {error}" or "Authorization code missing from callback". Every other request gets 400 and
// the wait goes on; a connection that sends no complete request line within the limits is closed
// unanswered. Any local user can connect, so a flood of connections starves neither the wait nor
// the program: the wait holds a bounded number at once, dropping the oldest silent one for a newer
// one, and pauses its accepting while the process is out of descriptors or memory instead of
// retrying at once. Nothing bounds the wait itself: it ends with the callback, or with
// kSignInCancelled once `stop` is raised. The listener and every connection are closed when it
// returns. Blocks the calling thread. `observe`, when set, is told what the wait has done after each
// wake-up.
Result<AuthorizationCode> await_oauth_callback(PkceSession session, std::stop_token stop,
                                               const CallbackLimits& limits = {}, const WaitObserver& observe = {});

}  // namespace vellumark::auth
