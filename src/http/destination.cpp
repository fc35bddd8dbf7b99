#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <memory>

#include "http/http.h"

namespace vellumark::http {
namespace {

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartCleanup {
  void operator()(char* part) const { curl_free(part); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlCleanup>;
using Part = std::unique_ptr<char, PartCleanup>;

// The part as libcurl writes it back, or "" when the address has none.
std::string part_of(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  const Part owned(text);
  return owned.get();
}

// `host` as libcurl gives it (IPv4 addresses already in dotted form, IPv6 in brackets).
bool is_loopback_host(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

Status check_private_destination(std::string_view url) {
  // Browsers read a backslash as a slash and libcurl as part of the user name: the two would
  // reach different hosts.
  if (url.find('\\') != std::string_view::npos) return Error("the address contains a backslash");
  const ParsedUrl parsed(curl_url());
  if (!parsed) return Error("out of memory");
  const std::string text(url);
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return Error(fmt::format("the address does not parse: {}", curl_url_strerror(code)));
  }
  // A name before "@" is where a reader that stops early takes the host from.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (!part_of(parsed.get(), part).empty()) return Error("the address carries user information");
  }
  const std::string host = part_of(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return Error("the address names no host");
  // libcurl writes the scheme back in lower case.
  const std::string scheme = part_of(parsed.get(), CURLUPART_SCHEME);
  if (scheme == "https") return ok_status();
  if (scheme != "http") return Error(fmt::format("the scheme {} is neither https nor http", scheme));
  if (!is_loopback_host(host)) return Error(fmt::format("plain http goes to {}, not to this machine", host));
  return ok_status();
}

}  // namespace vellumark::http
