/*
 * Gives a test an https address in front of a plain fake, and a child process whose libcurl trusts
 * it. The constructor makes a CA and a server certificate, writes the CA to a temporary directory,
 * then starts two Listeners, each with an accepting thread and one more thread per connection.
 * Tunnelled bytes pass from the client through the proxy's relay to the TLS server's relay, which
 * decrypts them for the fake; answers take the same way back. run() waits for both Listeners to be
 * idle, forks, and reads the client's text from a pipe. The handler threads and the test share the
 * proxy's mode and request list under one mutex.
 */
#include "support/proxied_https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace vellumark::testing_support {
namespace {

// Where Debian's libcurl looks for the CAs it trusts; it reads no variable that could point
// elsewhere.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// url() puts this name in the address, so it must also stand in kServerNames, or the client's
// check of the host name fails. The proxy never resolves it.
constexpr std::string_view kProxiedHost = "proxied.test";

// Every name the TLS server answers to: the proxied host, and this machine as a client may write it.
constexpr const char* kServerNames =
    "DNS:proxied.test,DNS:localhost,DNS:app.localhost,IP:127.0.0.1,IP:127.0.0.2,IP:0.0.0.0,IP:::1,IP:::,"
    "IP:::ffff:127.0.0.1";

// After the blank line the connection belongs to the tunnel, so any byte added here would reach
// the client as the start of the TLS server's answer.
constexpr std::string_view kEstablished =
    "HTTP/1.1 200 Connection established\r\nProxy-Agent: vellumark-test-proxy\r\n\r\n";
// Content-Length counts "blocked by policy": 7 + 1 + 2 + 1 + 6 = 17. Change the text and the
// number together, or the client waits for bytes that never come or cuts the text short.
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\nblocked by policy";

// Exit codes of the child, beside 0.
constexpr int kSetupFailed = 2;
// run() tells the outcomes apart by exit status alone, so these codes must differ from each other
// and from 0.
constexpr int kClientThrew = 3;

// A deleter without state: the freeing function is part of the type, and unique_ptr calls it only
// for a handle that is not null.
template <auto free_fn>
struct Free {
  template <class T>
  void operator()(T* handle) const {
    free_fn(handle);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Free<X509_free>>;
using TlsContext = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using TlsSession = std::unique_ptr<SSL, Free<SSL_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;

// Throws with the oldest error in this thread's OpenSSL queue, which is the first cause when one
// failure left several.
void require(bool ok, const char* what) {
  if (ok) return;
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(std::string("test certificates: ") + what + ": " + reason);
}

// OpenSSL parses `value` in its configuration syntax: "critical,CA:TRUE" marks the extension
// critical and sets the CA flag. "hash" and "keyid:always" are worked out from the certificates in
// the context, so the subject's public key and the issuer's key identifier must be there already.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, value);
  // X509_add_ext stores a copy, so ours is freed on success and failure alike, before require()
  // can throw.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  require(added, value);
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day, signed by
// `issuer_key` (self-signed when `issuer` is null).
Certificate make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                             std::initializer_list<std::pair<int, const char*>> extensions) {
  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509* made = certificate.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  require(X509_set_version(made, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(made), serial) == 1, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(made), -3600) != nullptr, "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(made), 86400) != nullptr, "notAfter");
  // Points into the certificate, which keeps ownership: adding an entry edits the subject in
  // place, and nothing here is to be freed.
  X509_NAME* name = X509_get_subject_name(made);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0) == 1,
          "subject");
  // A self-signed certificate names itself as issuer, so its subject must be filled in first.
  require(X509_set_issuer_name(made, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  require(X509_set_pubkey(made, key) == 1, "public key");
  for (const auto& [nid, value] : extensions) add_extension(made, issuer != nullptr ? issuer : made, nid, value);
  // Signed last, since the signature covers every field set above. X509_sign returns the
  // signature's size, hence the comparison with 0 and not with 1.
  require(X509_sign(made, issuer_key, EVP_sha256()) > 0, "signature");
  return certificate;
}

std::string pem_text(X509* certificate) {
  Bio memory(BIO_new(BIO_s_mem()));
  require(memory != nullptr && PEM_write_bio_X509(memory.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// closed peer an ordinary failure; SIGPIPE would by default end the whole test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// A loopback address and port as a socket address: `address` is "127.0.0.1", another of
// 127.0.0.0/8, or "::1".
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  SocketAddress(const std::string& address, int port) {
    bool parsed = false;
    if (address.find(':') != std::string::npos) {
      auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
      ipv6.sin6_family = AF_INET6;
      ipv6.sin6_port = htons(static_cast<uint16_t>(port));
      parsed = inet_pton(AF_INET6, address.c_str(), &ipv6.sin6_addr) == 1;
      length = sizeof ipv6;
    } else {
      auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
      ipv4.sin_family = AF_INET;
      ipv4.sin_port = htons(static_cast<uint16_t>(port));
      parsed = inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) == 1;
      length = sizeof ipv4;
    }
    if (!parsed) throw std::runtime_error("not an address: " + address);
  }
  int family() const { return storage.ss_family; }
  // Once getsockname() has overwritten the storage, this is the port the kernel chose.
  int port() const {
    return ntohs(family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                                      : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A connection to `port` on `address`, or -1.
int connect_to(const std::string& address, int port) {
  // Does not throw for the handlers: the TLS server's Listener parsed the same address before any
  // connection was served.
  SocketAddress to(address, port);
  const int fd = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Otherwise a small write could be held back until the one before it is acknowledged, which
  // slows handshakes passing through two relays.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, to.get(), to.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One end of a relayed connection: a plain socket, or the TLS session on it.
struct End {
  // Both members are borrowed: whoever made the End closes the socket and frees the session.
  int fd;
  SSL* tls = nullptr;

  // Bytes read; 0 once the peer has closed or the connection failed.
  size_t read(char* buffer, size_t size) const {
    if (tls != nullptr) {
      const int got = SSL_read(tls, buffer, static_cast<int>(size));
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    const ssize_t got = recv(fd, buffer, size, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  bool write(std::string_view data) const {
    if (tls == nullptr) return send_all(fd, data);
    // SSL_write is not to be called with zero bytes, so empty data counts as written. On these
    // blocking sockets a positive result means that all of it went out.
    return data.empty() || SSL_write(tls, data.data(), static_cast<int>(data.size())) > 0;
  }
  // TLS may hold decrypted bytes that poll() cannot see.
  bool buffered() const { return tls != nullptr && SSL_pending(tls) > 0; }
};

// Copies each end's bytes to the other until either closes.
void relay(End a, End b) {
  char buffer[16384];
  const End* ends[2] = {&a, &b};
  for (;;) {
    pollfd polled[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    // With decrypted bytes waiting in a session, poll() could block for ever on a socket that has
    // nothing more to say. It is skipped then, revents stays 0, and buffered() alone picks the end
    // to read.
    if (!a.buffered() && !b.buffered() && poll(polled, 2, -1) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error also sets revents; the read then returns 0 and ends the relay.
      if (polled[i].revents == 0 && !ends[i]->buffered()) continue;
      const size_t got = ends[i]->read(buffer, sizeof buffer);
      if (got == 0 || !ends[1 - i]->write(std::string_view(buffer, got))) return;
    }
  }
}

// Accepts connections on `address` and serves each on a thread of its own. Stopping shuts down the
// listening socket and every socket still open, then joins every thread.
class Listener {
 public:
  using Serve = std::function<void(int fd)>;

  Listener(Serve serve, const std::string& address) : serve_(std::move(serve)) {
    // Port 0 lets the kernel pick a free port, which getsockname() writes back into `bound`. The
    // socket listens before the thread starts, so a client connecting early waits in the backlog
    // and is not refused.
    SocketAddress bound(address, 0);
    listen_fd_ = socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, bound.get(), bound.length) != 0 ||
        getsockname(listen_fd_, bound.get(), &bound.length) != 0 || listen(listen_fd_, 16) != 0) {
      throw std::runtime_error(error_text(("listening on " + address).c_str()));
    }
    port_ = bound.port();
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Listener() {
    {
      // The flag and the sweep share one lock: a socket is either in open_ by now and shut down
      // here, or comes to adopt() later, which sees stopping_.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    // Wakes the accept4() that the loop is blocked in; closing the descriptor would not reliably
    // do so.
    shutdown(listen_fd_, SHUT_RDWR);
    // Joined first: once the loop has ended nothing adds to serving_, so it can be walked without
    // the lock. Holding mutex_ here would block the handlers, which need it to finish.
    accepting_.join();
    for (std::thread& thread : serving_) thread.join();
    close(listen_fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Takes `fd` into the set that stopping shuts down; -1 passes through.
  int adopt(int fd) {
    if (fd < 0) return fd;
    std::lock_guard lock(mutex_);
    open_.insert(fd);
    // The destructor's sweep is already over, so without this the handler's relay could keep the
    // join waiting for ever.
    if (stopping_) shutdown(fd, SHUT_RDWR);
    return fd;
  }
  // Every adopted socket must end here and not in a plain close(), or its number would stay in
  // open_ and stopping could shut down an unrelated socket that has taken it.
  void close_socket(int fd) {
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      open_.erase(fd);  // before close: the number may be reused at once
    }
    close(fd);
  }

  // Waits until no connection is being served.
  void wait_idle() {
    // Counts accepted connections only: one still in the backlog, or arriving just after, is not
    // waited for.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      // A connection accepted while stopping was never put into open_, so it is closed here
      // directly.
      if (stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) continue;
      open_.insert(fd);
      ++active_;
      // Registered and counted before the thread starts, so wait_idle() cannot miss an accepted
      // connection. Finished threads stay in serving_ until the destructor joins them.
      serving_.emplace_back([this, fd] {
        serve_(fd);
        close_socket(fd);
        // Taken only after close_socket(), which locks mutex_ itself. Counting down last means
        // that when wait_idle() returns, the handler is done and its socket closed.
        std::lock_guard done(mutex_);
        --active_;
        idle_.notify_all();
      });
    }
  }

  // Constant after construction.
  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_;                 // GUARDED_BY(mutex_)
  std::vector<std::thread> serving_;   // GUARDED_BY(mutex_); joined once accepting_ has ended
  size_t active_ = 0;                  // GUARDED_BY(mutex_)
  bool stopping_ = false;              // GUARDED_BY(mutex_)
  std::thread accepting_;
};

// One write only, with no loop: the kernel accepts a uid_map or gid_map just once and as a whole,
// so a short write is a failure.
bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Makes `ca_file` the only CA this process trusts: a mount namespace of its own, where the file is
// bind-mounted over the system's bundle. Empty on success, else what failed.
std::string trust_only(const std::string& ca_file) {
  if (unshare(CLONE_NEWNS) != 0) {
    // Without CAP_SYS_ADMIN, a user namespace of our own grants it over the new mount namespace.
    const std::string uid = std::to_string(getuid());
    // Both ids are read before the next unshare: in a new user namespace without a mapping,
    // getuid() and getgid() return the overflow id.
    const std::string gid = std::to_string(getgid());
    // A new user namespace is granted only to a process with a single thread, which the forked
    // child is.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return error_text("unshare of a user and mount namespace");
    // An unprivileged process may write gid_map only after setgroups is denied. Each map line
    // gives the id inside, the id outside and a count: for uid 1000, "1000 1000 1" keeps the user
    // the same.
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_file("/proc/self/gid_map", gid + " " + gid + " 1")) {
      return error_text("mapping the user namespace's ids");
    }
  }
  // Where "/" is a shared mount, the bind mount below would otherwise spread to the parent's
  // namespace and replace the CAs of the whole machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return error_text("making the mounts private");
  // Needs no undoing: the mount goes with the namespace when its last process ends.
  if (mount(ca_file.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    return error_text((std::string("bind-mounting the test CA over ") + kSystemBundle).c_str());
  }
  return "";
}

// A failed write is dropped, as the child has no other way to report it; the exit status still
// reaches the parent.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Leaves through _exit on its own paths, so that neither exit handlers nor stdio buffers copied
// from the parent run or are flushed a second time.
[[noreturn]] void run_child(int out, const std::string& ca_file, const std::string& proxy,
                            const std::function<std::string()>& client) {
  alarm(120);  // a client that never returns ends the child, and the parent reports it
  if (std::string failed = trust_only(ca_file); !failed.empty()) {
    write_all(out, failed);
    _exit(kSetupFailed);
  }
  setenv("https_proxy", proxy.c_str(), 1);
  // A no_proxy naming the host would send the request past the proxy.
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
  std::string text;
  try {
    text = client();
  } catch (const std::exception& thrown) {
    write_all(out, thrown.what());
    _exit(kClientThrew);
  }
  write_all(out, text);
  _exit(0);
}

}  // namespace

// Handlers on the Listeners' threads hold a plain pointer to this, so it lives on the heap and
// must outlast both Listeners.
struct ProxiedHttps::State {
  State(int backend_port_, std::string address_) : backend_port(backend_port_), address(std::move(address_)) {}

  void serve_tls(int fd) {
    TlsSession session(SSL_new(tls.get()));
    // A client that rejects the certificate fails the handshake and the handler just returns.
    // SSL_set_fd does not take over `fd`: freeing the session leaves it open for the Listener to
    // close.
    if (session == nullptr || SSL_set_fd(session.get(), fd) != 1 || SSL_accept(session.get()) != 1) return;
    // Adopted so that stopping can shut it down too and wake the relay.
    const int backend = front->adopt(connect_to(address, backend_port));
    if (backend < 0) return;
    relay(End{fd, session.get()}, End{backend});
    front->close_socket(backend);
  }

  void serve_proxy(int fd) {
    std::string head;
    char buffer[4096];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      // The size is checked before appending: a head of exactly 65536 bytes still takes one more
      // read of up to 4096, so it never grows past 69632. A head cut short is not recorded as a
      // request.
      if (got <= 0 || head.size() > 65536) return;
      head.append(buffer, static_cast<size_t>(got));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    ProxyMode now = ProxyMode::tunnel;
    {
      // The line is recorded before anything is answered, so a client that has its answer finds
      // the request in proxy_requests(). The mode is copied so that no lock is held while sending.
      std::lock_guard lock(mutex);
      requests.push_back(line);
      now = mode;
    }
    switch (now) {
      case ProxyMode::close_at_once:
        return;
      case ProxyMode::refuse:
        send_all(fd, kForbidden);
        return;
      case ProxyMode::close_after_established:
        send_all(fd, kEstablished);
        return;
      case ProxyMode::tunnel:
        break;
    }
    // "CONNECT host:port HTTP/1.1": only the TLS server's address is reached, whatever the host.
    const size_t target_end = line.rfind(' ');
    // In "CONNECT proxied.test:8443 HTTP/1.1" the last space is at 25 and the last colon before it
    // at 20, so the port is the 4 characters from 21: "8443".
    const size_t colon = line.rfind(':', target_end);
    const int target =
        proxy->adopt(line.starts_with("CONNECT ") && colon != std::string::npos
                         ? connect_to(address, std::atoi(line.substr(colon + 1, target_end - colon - 1).c_str()))
                         : -1);
    if (target < 0) {
      send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // Bytes after the blank line, 4 characters past `end`, may have come in the same read as the
    // head. They go to the target first, or the TLS handshake would lose its beginning.
    if (send_all(fd, kEstablished) && send_all(target, std::string_view(head).substr(end + 4))) {
      relay(End{fd}, End{target});
    }
    proxy->close_socket(target);
  }

  // Constant after construction.
  int backend_port;
  std::string address;  // of the TLS server and the fake
  TempDir directory;
  std::string ca_file;
  TlsContext tls;

  mutable std::mutex mutex;
  ProxyMode mode = ProxyMode::tunnel;  // GUARDED_BY(mutex)
  std::vector<std::string> requests;   // GUARDED_BY(mutex)

  // Last, so that they stop before what their connections use goes.
  std::unique_ptr<Listener> front;
  // Members are destroyed in reverse order, so the proxy stops first and then the TLS server.
  std::unique_ptr<Listener> proxy;
};

ProxiedHttps::ProxiedHttps(int backend_port, std::string address)
    : state_(std::make_unique<State>(backend_port, std::move(address))) {
  Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(ca_key != nullptr && server_key != nullptr, "keys");
  Certificate ca = make_certificate(ca_key.get(), "Vellumark test CA", nullptr, ca_key.get(), 1,
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}});
  // Made after the CA, whose key signs it and whose key identifier "keyid:always" copies. Clients
  // match the host against kServerNames, not the common name.
  Certificate server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2,
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, kServerNames},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});

  state_->ca_file = (state_->directory / "ca.pem").string();
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a child mounts it.
  std::ofstream(state_->ca_file) << pem_text(ca.get());
  state_->tls.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificate and the key, so the local handles may
  // go when the constructor ends.
  require(state_->tls != nullptr && SSL_CTX_use_certificate(state_->tls.get(), server.get()) == 1 &&
              SSL_CTX_use_PrivateKey(state_->tls.get(), server_key.get()) == 1,
          "the server's TLS context");

  State* state = state_.get();
  // The handlers reach their Listener through state->front and state->proxy, so connections should
  // come only once both are set; port() and proxy_url() give out the ports after construction.
  state_->front = std::make_unique<Listener>([state](int fd) { state->serve_tls(fd); }, state_->address);
  state_->proxy = std::make_unique<Listener>([state](int fd) { state->serve_proxy(fd); }, "127.0.0.1");
}

// Defaulted here, where State is complete, as its unique_ptr needs to delete it.
ProxiedHttps::~ProxiedHttps() = default;

int ProxiedHttps::port() const { return state_->front->port(); }

std::string ProxiedHttps::url(std::string_view path) const { return loopback_url(kProxiedHost, path); }

std::string ProxiedHttps::loopback_url(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::string ProxiedHttps::proxy_url() const { return "http://127.0.0.1:" + std::to_string(state_->proxy->port()); }

// Applies to requests whose head is read from now on; tunnels already open carry on.
void ProxiedHttps::set_proxy(ProxyMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->mode = mode;
}

std::vector<std::string> ProxiedHttps::proxy_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

Result<std::string> ProxiedHttps::run(const std::function<std::string()>& client) {
  // The child gets a copy of this process as it stands: no thread of ours may then be inside
  // OpenSSL or hold a connection.
  state_->proxy->wait_idle();
  // Waited for after the proxy, whose open tunnels could still bring new connections here.
  state_->front->wait_idle();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error(error_text("pipe"));
  const std::string proxy = proxy_url();
  const pid_t child = fork();
  if (child < 0) return Error(error_text("fork"));
  if (child == 0) {
    close(pipe_fds[0]);
    run_child(pipe_fds[1], state_->ca_file, proxy, client);
  }
  // While the parent kept its own copy of the writing end, the read below would never see the end
  // of the text.
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  // Read to the end before waitpid(): a child with more text than the pipe holds blocks in write
  // until someone reads, and would never exit.
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Covers the child's alarm as well as a crash; the text received until then is kept in the
  // error.
  if (WIFSIGNALED(status)) return Error("the child died of signal " + std::to_string(WTERMSIG(status)) + ": " + text);
  switch (WEXITSTATUS(status)) {
    case 0:
      return text;
    case kSetupFailed:
      return Error("the child could not trust the test CA: " + text);
    case kClientThrew:
      return Error("the client threw: " + text);
    default:
      return Error("the child exited with " + std::to_string(WEXITSTATUS(status)) + ": " + text);
  }
}

}  // namespace vellumark::testing_support
