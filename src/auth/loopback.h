// The loopback end of a sign-in: a listener on 127.0.0.1 at the redirect URI's port, and the wait
// for the browser's redirect to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumark::auth {

// A listening TCP socket on 127.0.0.1, closed with its owner. Close-on-exec, and bound with
// SO_REUSEADDR so that a new sign-in can bind right after a finished one (never SO_REUSEPORT: no
// one else may listen on the port while it is held).
class LoopbackListener {
 public:
  // Fails with the system's message and its number: "Address already in use (os error 98)".
  static Result<LoopbackListener> bind(uint16_t port);

  LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  int fd() const { return fd_; }
  // The port it listens on.
  uint16_t port() const;

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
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

struct AuthorizationCode {
  std::string code;
  std::string code_verifier;
};

// What a wait cancelled by a newer sign-in answers.
inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled: a new sign-in was started";

// Serves connections on the session's listener until the browser's callback arrives: a GET whose
// target is the redirect URI's path with a query whose first "state" is the session's. That one is
// answered with the success page (a code and no error) or the failure page, and decides the
// outcome: the code with the session's verifier, "Microsoft sign-in failed: {error}" or
// "Authorization code missing from callback". Every other request gets 400 and the wait goes on;
// a connection that sends no complete request line within the limits is closed unanswered. Nothing
// bounds the wait itself: it ends with the callback, or with kSignInCancelled once `stop` is
// raised. The listener and every connection are closed when it returns. Blocks the calling thread.
Result<AuthorizationCode> await_oauth_callback(PkceSession session, std::stop_token stop,
                                               const CallbackLimits& limits = {});

}  // namespace vellumark::auth
