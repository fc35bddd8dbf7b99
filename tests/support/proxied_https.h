// An https address for a plain in-process fake that is reached only through an HTTP proxy, and a
// child process to send from that trusts it: for tests of what a client reads through a CONNECT
// tunnel, as on a machine with https_proxy set.
//
// On 127.0.0.1 (or another loopback address the fake listens on): a TLS server with a certificate
// for proxied.test and the names of this machine (see loopback_url), signed by a CA made for this
// object alone, that hands the plain bytes on to the fake's port at that address; and, on
// 127.0.0.1, a CONNECT proxy that tunnels to the TLS server, whatever host is named, or misbehaves
// as the test sets. The
// client never sends a request for this machine through a proxy, so the address the proxy serves
// names a host no resolver knows (".test" is reserved for tests). libcurl trusts only the system's CA bundle and
// tunnels only https, so run() sends from a forked child with a mount namespace of its own, where
// the test CA is bind-mounted over the system's bundle and https_proxy names the proxy.
//
// Thread-safe: set_proxy() and proxy_requests() may be called while connections are served; run()
// from one thread at a time. The fake must outlive this object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumark::testing_support {

enum class ProxyMode {
  tunnel,                   // "200 Connection established", then relays both ways
  close_at_once,            // reads the CONNECT and closes without a word
  refuse,                   // "403 Forbidden" with a body of its own, then closes
  close_after_established,  // "200 Connection established", then closes before any TLS
};

class ProxiedHttps {
 public:
  // `address`: where the fake listens at `backend_port`, and the TLS server beside it: "127.0.0.1",
  // "127.0.0.2" or "::1".
  explicit ProxiedHttps(int backend_port, std::string address = "127.0.0.1");
  ~ProxiedHttps();
  ProxiedHttps(const ProxiedHttps&) = delete;
  ProxiedHttps& operator=(const ProxiedHttps&) = delete;

  // The TLS server's port, and "https://proxied.test:{port}" followed by `path`: the fake, as
  // reached from run() through the proxy.
  int port() const;
  std::string url(std::string_view path = "") const;
  // "https://{host}:{port}" followed by `path`: the TLS server reached directly, by a `host` its
  // certificate names and that reaches its address: "localhost", "app.localhost", "127.0.0.1",
  // "127.0.0.2", "0.0.0.0", "[::1]", "[::]" or "[::ffff:127.0.0.1]".
  std::string loopback_url(std::string_view host, std::string_view path = "") const;

  // "http://127.0.0.1:{port}" of the proxy, for a test that names it in its own environment.
  std::string proxy_url() const;
  void set_proxy(ProxyMode mode);
  // The request lines the proxy has read, oldest first: "CONNECT proxied.test:{port} HTTP/1.1",
  // or a plain request's "GET http://… HTTP/1.1" (answered "502 Bad Gateway").
  std::vector<std::string> proxy_requests() const;

  // Runs `client` in a forked child that trusts only the test CA and sends through the proxy, and
  // returns the text it returned. Fails, with the reason, when the child could not be set up (no
  // mount namespace, the bundle could not be covered), threw, or died. The child ends with _exit:
  // `client` must not rely on destructors or on anything the parent's other threads hold, and
  // must not assert; it reports in its text.
  Result<std::string> run(const std::function<std::string()>& client);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellumark::testing_support
