// An in-process HTTP server on 127.0.0.1 (or another loopback address) at a port the system picks,
// for fakes of the program's peers. Register the handlers on server(), then start(); the destructor
// stops it. A handler that blocks must be released before the server is destroyed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace vellumark::testing_support {

class LocalServer {
 public:
  // `address`: "127.0.0.1", or "::1" for IPv6.
  explicit LocalServer(std::string address = "127.0.0.1") : address_(std::move(address)) {
    server_.set_tcp_nodelay(true);
    server_.set_payload_max_length(size_t{128} << 20);
  }
  ~LocalServer() {
    if (thread_.joinable()) {
      // stop() does nothing until the serving thread has entered its loop.
      while (!server_.is_running() && !finished_) std::this_thread::yield();
      server_.stop();
      thread_.join();
    }
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds and starts serving; connections made from now on are queued until they are served.
  // port() is -1 when the address could not be bound.
  void start() {
    port_ = server_.bind_to_any_port(address_);
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_ = true;
    });
  }

  int port() const { return port_; }
  // "http://127.0.0.1:{port}" (or "http://[::1]:{port}") followed by `path`.
  std::string url(const std::string& path = "") const {
    const bool ipv6 = address_.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + path;
  }

 private:
  const std::string address_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> finished_ = false;
  int port_ = -1;
};

}  // namespace vellumark::testing_support
