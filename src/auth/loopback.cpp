#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "auth/url.h"
#include "base/percent_encoding.h"
#include "http/http.h"
#include "log/log.h"

namespace vellumark::auth {
namespace {

using Clock = std::chrono::steady_clock;

Error os_error(int number) { return Error(fmt::format("{} (os error {})", std::strerror(number), number)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

constexpr std::string_view kSuccessPage = "<h2>Vellumark is connected.</h2><p>You can close this window.</p>";
constexpr std::string_view kFailurePage =
    "<h2>Vellumark could not sign in.</h2><p>Return to the app and try again.</p>";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string page_response(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

// Writes all of `bytes` to the non-blocking socket, waiting a little while its buffer is full; a
// peer that is gone or never reads only loses its answer.
void write_all(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, 100);
      continue;
    }
    return;
  }
}

// Ends an answered connection without resetting it: closing a socket whose peer sent more than was
// read (the rest of the browser's headers) would reset the connection and could throw the answer
// away. Drops what has arrived, without waiting for more.
void close_answered(int fd) {
  shutdown(fd, SHUT_WR);
  char buffer[4096];
  size_t dropped = 0;
  while (dropped < 256 * 1024) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      dropped += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the peer is done, or nothing more has arrived
    }
  }
}

// The value of a query's pairs, read as application/x-www-form-urlencoded: "+" is a space,
// escapes are decoded, and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return http::decode_text(percent_decode(spaced), "");
}

// The decoded value of the first pair named `name`, or nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      if (form_decode(pair.substr(0, equals)) == name) {
        return equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What one request line is: the callback (with its page and outcome) or anything else.
struct Verdict {
  bool is_callback = false;
  std::string response;
  std::optional<Result<AuthorizationCode>> outcome;
};

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

Verdict judge(std::string_view line, const PkceSession& session, std::string_view callback_path) {
  const std::vector<std::string_view> pieces = split_blanks(line);
  if (pieces.size() < 2 || pieces[0] != "GET" || !pieces[1].starts_with('/')) return {};
  const std::string_view target = pieces[1];
  const size_t question = target.find('?');
  if (target.substr(0, question) != callback_path) return {};
  const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
  const std::optional<std::string> state = query_value(query, "state");
  if (!state || !same_secret(*state, session.state)) return {};

  const std::optional<std::string> error = query_value(query, "error");
  const std::optional<std::string> code = query_value(query, "code");
  Verdict verdict;
  verdict.is_callback = true;
  verdict.response = page_response(!error && code ? kSuccessPage : kFailurePage);
  if (error) {
    verdict.outcome = Error("Microsoft sign-in failed: " + *error);
  } else if (!code) {
    verdict.outcome = Error("Authorization code missing from callback");
  } else {
    verdict.outcome = AuthorizationCode{*code, session.code_verifier};
  }
  return verdict;
}

// How many connections the wait holds at once. A browser opens a few (the callback, perhaps a
// speculative second one); anything beyond that is someone else's, since any local user can
// connect. Each held connection takes a descriptor of this process, whose limit (commonly 1,024)
// the store, the HTTP clients and GTK share: 64 leaves them nearly all of it.
constexpr size_t kMaxConnections = 64;

// How long accepting rests after it failed for want of descriptors or memory. The connection stays
// queued and the listener readable, so retrying at once would spin; meanwhile the rest of the
// program may give some back.
constexpr std::chrono::milliseconds kAcceptPause{100};

struct Connection {
  Fd fd;
  std::string received;
  Clock::time_point deadline;
};

// Closes, unanswered, the oldest connection that has sent nothing (or with `or_oldest`, failing
// that, the oldest of all), sparing the newest `spared`: those have not been read yet, and whoever
// connected last, most likely the browser, keeps its place. Connections are kept in the order they
// were accepted.
void drop_oldest(std::vector<Connection>& connections, size_t spared, bool or_oldest) {
  if (connections.size() <= spared) return;
  const auto candidates_end = connections.end() - static_cast<std::ptrdiff_t>(spared);
  auto dropped = std::find_if(connections.begin(), candidates_end,
                              [](const Connection& connection) { return connection.received.empty(); });
  if (dropped == candidates_end) {
    if (!or_oldest) return;
    dropped = connections.begin();
  }
  connections.erase(dropped);
}

enum class Accepted {
  kAll,      // none left waiting, or the round's share taken
  kStalled,  // failing: rest before accepting again
};

// Accepts connections waiting on the listener until this round (`accepted`, over every listener)
// has taken kMaxConnections. Past kMaxConnections held, the oldest silent connection makes room,
// never one of this round: each connection is read at least once before a newer one can push it
// out.
Accepted accept_some(int listener, std::vector<Connection>& connections, size_t& accepted,
                     std::chrono::milliseconds read_time) {
  while (accepted < kMaxConnections) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Room is made only once there is a connection to make it for.
      if (connections.size() >= kMaxConnections) drop_oldest(connections, accepted, /*or_oldest=*/true);
      connections.push_back({Fd(fd), {}, Clock::now() + read_time});
      ++accepted;
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return Accepted::kAll;
      // Interrupted, or the connection failed while queued (accept(2) passes its network error
      // on): it is gone, and the next one may be fine.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
        continue;
      // Out of descriptors or memory (whether or not a connection is queued: the descriptor comes
      // first): a silent connection of ours gives one back for the next try.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        drop_oldest(connections, accepted, /*or_oldest=*/false);
        return Accepted::kStalled;
      default:
        return Accepted::kStalled;
    }
  }
  return Accepted::kAll;
}

enum class Progress {
  kWaiting,
  kLineComplete,  // a line end arrived, or the peer stopped sending: judge what there is
  kTooLong,       // no line end within the limit: a stray request, never judged cut short
  kGiveUp,        // nothing sent, or the connection failed: close it unanswered
};

// Reads what the connection has; whether its request line is complete, or the connection is to be
// dropped unanswered.
Progress read_some(Connection& connection, size_t limit) {
  char buffer[2048];
  while (true) {
    const size_t room = std::min(sizeof buffer, limit - connection.received.size());
    const ssize_t got = recv(connection.fd.get(), buffer, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::kWaiting : Progress::kGiveUp;
    if (got == 0) return connection.received.empty() ? Progress::kGiveUp : Progress::kLineComplete;
    connection.received.append(buffer, static_cast<size_t>(got));
    if (connection.received.find('\n') != std::string::npos) return Progress::kLineComplete;
    if (connection.received.size() >= limit) return Progress::kTooLong;
  }
}

std::string_view request_line(std::string_view received) {
  const size_t end = received.find('\n');
  std::string_view line = received.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<LoopbackAddresses> loopback_addresses_for(std::string_view redirect_host) {
  if (redirect_host == "127.0.0.1") return LoopbackAddresses::kIpv4;
  if (redirect_host == "localhost") return LoopbackAddresses::kIpv4AndIpv6;
  return std::nullopt;
}

namespace {

// A socket listening on 127.0.0.1 or [::1] at `port`; or an empty one, with the number of the
// error that stopped it in `failure`.
Fd listen_on(int family, uint16_t port, int& failure) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  bool ok = fd.get() >= 0 && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  } else if (ok) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    ok = setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
         ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ok = ok && listen(fd.get(), SOMAXCONN) == 0;
  if (ok) return fd;
  failure = errno;
  return Fd();
}

uint16_t port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

Result<LoopbackListener> LoopbackListener::bind(uint16_t port, LoopbackAddresses addresses) {
  int failure = 0;
  // With port 0 the system picks one on 127.0.0.1, which may be taken on [::1]: then it picks again.
  for (int pick = 1;; ++pick) {
    Fd ipv4 = listen_on(AF_INET, port, failure);
    if (ipv4.get() < 0) return os_error(failure);
    Fd ipv6;
    if (addresses == LoopbackAddresses::kIpv4AndIpv6) {
      ipv6 = listen_on(AF_INET6, port_of(ipv4.get()), failure);
      if (ipv6.get() < 0 && port == 0 && failure == EADDRINUSE && pick < 16) continue;
      if (ipv6.get() < 0 && failure != EAFNOSUPPORT && failure != EADDRNOTAVAIL) return os_error(failure);
      if (ipv6.get() < 0) {
        // No IPv6 sockets, or no ::1 on the loopback: nobody else can listen on [::1] either.
        log::info(log::target::kAuth, "No IPv6 loopback ({}): listening for the sign-in's callback on 127.0.0.1 only",
                  os_error(failure).message());
      }
    }
    std::vector<int> fds;
    fds.reserve(2);
    fds.push_back(ipv4.release());
    if (ipv6.get() >= 0) fds.push_back(ipv6.release());
    return LoopbackListener(std::move(fds));
  }
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  std::swap(fds_, other.fds_);
  return *this;
}

LoopbackListener::~LoopbackListener() {
  for (const int fd : fds_) close(fd);
}

uint16_t LoopbackListener::port() const { return fds_.empty() ? 0 : port_of(fds_.front()); }

Result<AuthorizationCode> await_oauth_callback(PkceSession session, std::stop_token stop, const CallbackLimits& limits,
                                               const WaitObserver& observe) {
  auto redirect = parse_url(session.redirect_uri);
  if (!redirect.ok()) return std::move(redirect).error();
  const std::string callback_path = redirect->path;

  const std::span<const int> listeners = session.listener.fds();
  for (const int listener : listeners) {
    if (fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) return os_error(errno);
  }
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return os_error(errno);
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  });

  std::vector<Connection> connections;  // in the order they were accepted
  Clock::time_point accepting_from;     // later than now while accepting rests
  WaitActivity activity;
  while (!stop.stop_requested()) {
    const bool accepting = Clock::now() >= accepting_from;
    std::vector<pollfd> watched = {{wake.get(), POLLIN, 0}};
    // A resting listener stays in the list, as -1 (which poll skips), to keep the positions.
    for (const int listener : listeners) watched.push_back({accepting ? listener : -1, POLLIN, 0});
    const size_t first_connection = watched.size();
    auto next_deadline = accepting ? Clock::time_point::max() : accepting_from;
    for (const Connection& connection : connections) {
      watched.push_back({connection.fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, connection.deadline);
    }
    int timeout = -1;
    if (next_deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    if (poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return os_error(errno);
    if (stop.stop_requested()) break;
    const WaitActivity before = activity;
    ++activity.wakeups;
    if (!accepting && Clock::now() >= accepting_from) ++activity.rests;
    const size_t held = connections.size();

    for (size_t i = connections.size(); i-- > 0;) {
      Connection& connection = connections[i];
      const short events = watched[first_connection + i].revents;
      Progress progress = Progress::kWaiting;
      if (events != 0) {
        const size_t had = connection.received.size();
        progress = read_some(connection, limits.request_line_bytes);
        activity.bytes_read += connection.received.size() - had;
      }
      if (progress == Progress::kWaiting && Clock::now() >= connection.deadline) progress = Progress::kGiveUp;
      if (progress == Progress::kWaiting) continue;
      if (progress == Progress::kLineComplete) {
        Verdict verdict = judge(request_line(connection.received), session, callback_path);
        if (verdict.is_callback) {
          write_all(connection.fd.get(), verdict.response);
          close_answered(connection.fd.get());
          return std::move(*verdict.outcome);
        }
      }
      if (progress != Progress::kGiveUp) {
        write_all(connection.fd.get(), kBadRequest);
        close_answered(connection.fd.get());
      }
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    }

    size_t accepted = 0;  // in this round, over every listener
    for (size_t l = 0; l < listeners.size(); ++l) {
      if ((watched[1 + l].revents & POLLIN) == 0) continue;
      if (accept_some(listeners[l], connections, accepted, limits.read_time) == Accepted::kStalled) {
        accepting_from = Clock::now() + kAcceptPause;
        ++activity.stalls;
        break;
      }
    }
    activity.accepted += accepted;
    // Nothing accepted and as many held as before: none was closed either.
    if (accepted == 0 && connections.size() == held && activity.bytes_read == before.bytes_read &&
        activity.stalls == before.stalls && activity.rests == before.rests) {
      ++activity.idle_wakeups;
    }
    if (observe) observe(activity);
  }
  return Error(std::string(kSignInCancelled));
}

}  // namespace vellumark::auth
