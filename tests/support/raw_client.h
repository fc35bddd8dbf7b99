// A plain TCP client for 127.0.0.1 or [::1], for feeding a server exact bytes and reading exactly what it
// answers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark::testing_support {

class RawClient {
 public:
  enum class Loopback { kIpv4, kIpv6 };  // 127.0.0.1 or [::1]

  explicit RawClient(uint16_t port, Loopback over = Loopback::kIpv4) : RawClient(port, over, nullptr) { connect(); }
  // A client whose socket exists already but that connects only when told to: for a test that
  // leaves its process no descriptor to spare in between.
  static RawClient unconnected(uint16_t port, Loopback over = Loopback::kIpv4) {
    return RawClient(port, over, nullptr);
  }
  RawClient(RawClient&& other) noexcept : fd_(other.fd_), port_(other.port_), over_(other.over_) { other.fd_ = -1; }

  void connect() {
    int connected = -1;
    if (over_ == Loopback::kIpv4) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port_);
      address.sin6_addr = in6addr_loopback;
      connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(connected, 0) << "port " << port_;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_text(std::string_view text) {
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  int fd() const { return fd_; }
  void finish_sending() { shutdown(fd_, SHUT_WR); }
  // Everything the server writes until it closes the connection.
  std::string answer() {
    std::string received;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = recv(fd_, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(got, 0) << "the server never closed the connection";
    return received;
  }

 private:
  RawClient(uint16_t port, Loopback over, std::nullptr_t)
      : fd_(socket(over == Loopback::kIpv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        port_(port),
        over_(over) {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{60, 0};  // only so that a server that never answers fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  int fd_;
  uint16_t port_;
  Loopback over_;
};

// A port on 127.0.0.1 where no server answers: bound but closed to connections (they are refused),
// or listening without ever accepting (connections wait for ever).
class IdlePort {
 public:
  explicit IdlePort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
  }
  ~IdlePort() { close(fd_); }
  IdlePort(const IdlePort&) = delete;
  IdlePort& operator=(const IdlePort&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Someone else's socket listening on [::1] at `port`, IPv6 only (127.0.0.1 stays free), as another
// local user could hold it.
class OtherIpv6Listener {
 public:
  explicit OtherIpv6Listener(uint16_t port) : fd_(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    holds_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 8) == 0;
  }
  ~OtherIpv6Listener() { close(fd_); }
  OtherIpv6Listener(const OtherIpv6Listener&) = delete;
  OtherIpv6Listener& operator=(const OtherIpv6Listener&) = delete;

  // Whether it could take the port: nobody else listened there.
  bool holds() const { return holds_; }

 private:
  int fd_;
  bool holds_ = false;
};

// "GET {target} HTTP/1.1" with a Host header, sent on a new connection; the whole answer.
inline std::string get_raw(uint16_t port, std::string_view target,
                           RawClient::Loopback over = RawClient::Loopback::kIpv4) {
  RawClient client(port, over);
  client.send_text("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return client.answer();
}

}  // namespace vellumark::testing_support
