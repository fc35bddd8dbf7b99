// The program's HTTP client, over libcurl: one request per call, on the calling thread.
//
// What every request gets, whoever sends it: redirects are never followed (a 3xx is an answer like
// any other), TLS peers are verified, only http and https are spoken, nothing is written to the
// terminal, and a request body is sent at once, never held back for "Expect: 100-continue".
// A request to this machine (localhost and *.localhost, 127.0.0.0/8, 0.0.0.0, [::1], [::], as
// check_private_destination reads the host) never goes through a proxy, whatever the environment
// names, as browsers do; any other goes through the proxy libcurl takes from the environment
// (https_proxy, all_proxy, no_proxy...).
//
// Thread-safe: send() may run on many threads at once; each call has its own connection. Call
// global_init() once before the threads that send start.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumark::http {

// Sets up libcurl for the whole process. Idempotent; the first call must come before any other
// thread uses libcurl.
Status global_init();

struct Header {
  std::string name;
  std::string value;
};

// A name and value of a form body.
struct FormField {
  std::string_view name;
  std::string_view value;
};

struct Body {
  std::string content_type;
  std::string bytes;
};

// An application/x-www-form-urlencoded body, serialised as the URL Standard does: the fields in
// order, "name=value" joined by "&"; every byte but A-Z a-z 0-9 * - . _ percent-encoded in upper
// case, except the space, which becomes "+".
Body form_body(std::span<const FormField> fields);
// A JSON text sent as it is, as "application/json".
Body json_body(std::string text);

enum class Method { kGet, kPost, kPatch, kDelete };

// "GET", "POST", "PATCH", "DELETE"; a NUL ends the text.
std::string_view method_name(Method method);

// Bodies longer than this are not read to their end (see Response::body_error).
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

struct Request {
  Method method = Method::kGet;
  // Parsed by libcurl; a text it cannot parse fails the send.
  std::string url;
  // Sent in order after libcurl's own (Host, and Content-Length for a body).
  std::vector<Header> headers;
  std::optional<Body> body;
  // Zero means no limit of ours (libcurl still gives up connecting after 300 s).
  std::chrono::milliseconds connect_timeout{0};
  // Covers the whole exchange, from connecting until the body has been read.
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Send the URL's path exactly as written: "." and ".." segments are not resolved.
  bool path_as_is = false;
};

struct Response {
  // The final response's status: the server's own, never a proxy's answer to CONNECT.
  int status = 0;
  // The final response's header lines, in order (a 1xx head before it is dropped).
  std::vector<Header> headers;
  // The bytes of the body that were read.
  std::string body;
  // Why the body could not be read to its end, or nullopt when it was: the connection broke, the
  // time-out passed, or it was longer than max_body_bytes. `body` then holds only a part.
  std::optional<std::string> body_error;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body decoded as text by the charset its Content-Type names (see decode_text), or nullopt
  // when the body could not be read whole.
  std::optional<std::string> text() const;
};

// Sends the request and reads the whole answer. Fails when no response head arrived from the
// server: the URL does not parse or is not http(s), the connection or TLS failed, a proxy (named by
// https_proxy and its kin, for a host other than this machine) refused the tunnel or closed it
// before the answer, the time-out passed before the head, or `stop` was raised. Once `stop` is raised the
// transfer ends at once, wherever it stands, and the call fails with "request cancelled".
Result<Response> send(const Request& request, std::stop_token stop = {});

// Whether secrets (authorization codes, refresh and access tokens) may travel to `url`: over https
// to any host, or over plain http to this machine (localhost and *.localhost, 127.0.0.0/8, 0.0.0.0,
// [::1], [::], and the IPv4 ones as IPv4-mapped IPv6: the hosts libcurl connects to the loopback),
// where they never cross a network. The address is read by libcurl's own parser, as send() reads
// it, so the host checked is the host connected to; what two readers could take apart is refused
// outright: a backslash, user information, an empty host. Fails with the reason.
Status check_private_destination(std::string_view url);

// Decodes `bytes` by the charset parameter of `content_type`: a byte-order mark at the start
// decides instead (UTF-8, UTF-16LE, UTF-16BE) and is removed; UTF-8 when the charset is missing or
// unknown. Knows UTF-8, UTF-16LE/BE and windows-1252 under its labels (ISO-8859-1, latin1 and
// US-ASCII among them). Malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

}  // namespace vellumark::http
