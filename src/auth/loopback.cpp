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
#include <vector>

#include "auth/url.h"
#include "base/percent_encoding.h"
#include "http/http.h"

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

struct Connection {
  Fd fd;
  std::string received;
  Clock::time_point deadline;
};

// Accepts every connection waiting on the listener.
void accept_all(int listener, std::vector<Connection>& connections, std::chrono::milliseconds read_time) {
  while (true) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: none left; anything else: try again at the next wake-up
    }
    connections.push_back({Fd(fd), {}, Clock::now() + read_time});
  }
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

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

Result<LoopbackListener> LoopbackListener::bind(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  LoopbackListener listener(fd);
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return os_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error(errno);
  if (listen(fd, SOMAXCONN) != 0) return os_error(errno);
  return listener;
}

uint16_t LoopbackListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Result<AuthorizationCode> await_oauth_callback(PkceSession session, std::stop_token stop,
                                               const CallbackLimits& limits) {
  auto redirect = parse_url(session.redirect_uri);
  if (!redirect.ok()) return std::move(redirect).error();
  const std::string callback_path = redirect->path;

  const int listener = session.listener.fd();
  if (fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) return os_error(errno);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return os_error(errno);
  std::stop_callback on_stop(stop, [fd = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
  });

  std::vector<Connection> connections;
  while (!stop.stop_requested()) {
    std::vector<pollfd> watched = {{wake.get(), POLLIN, 0}, {listener, POLLIN, 0}};
    auto next_deadline = Clock::time_point::max();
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

    for (size_t i = connections.size(); i-- > 0;) {
      Connection& connection = connections[i];
      const short events = watched[i + 2].revents;
      Progress progress = Progress::kWaiting;
      if (events != 0) progress = read_some(connection, limits.request_line_bytes);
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
    if ((watched[1].revents & POLLIN) != 0) accept_all(listener, connections, limits.read_time);
  }
  return Error(std::string(kSignInCancelled));
}

}  // namespace vellumark::auth
