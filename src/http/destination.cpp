#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "http/destination.h"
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

// Whether an IPv4 address, in network order, is one the kernel connects to this machine:
// 127.0.0.0/8, and 0.0.0.0, which a connect() takes for the loopback.
bool is_loopback_ipv4(in_addr_t address) {
  const uint32_t host_order = ntohl(address);
  return (host_order >> 24) == 127 || host_order == 0;
}

// Whether `host`, as libcurl gives it (IPv4 addresses already in dotted form, "0" and "127.1"
// among them, IPv6 in brackets), is one libcurl connects to this machine: "localhost" and any name
// ending in ".localhost", in any case, which libcurl answers itself with the loopback without
// asking the system's resolver; 127.0.0.0/8 and 0.0.0.0; [::1] and [::], which a connect() takes
// for [::1]; and the IPv4 ones written as IPv4-mapped IPv6. Nothing else is taken for it: libcurl
// hands "localhost." and "a.localhost." to the system's resolver, which may answer anything.
bool is_loopback_host(const std::string& host) {
  constexpr std::string_view kUnderLocalhost = ".localhost";
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host.size() >= kUnderLocalhost.size() &&
      strcasecmp(host.c_str() + host.size() - kUnderLocalhost.size(), kUnderLocalhost.data()) == 0) {
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
    in_addr_t mapped = 0;
    std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
    return IN6_IS_ADDR_V4MAPPED(&address) && is_loopback_ipv4(mapped);
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && is_loopback_ipv4(address.s_addr);
}

// `url` read by libcurl's parser with `flags`.
Result<ParsedUrl> parse(std::string_view url, unsigned int flags) {
  ParsedUrl parsed(curl_url());
  if (!parsed) return Error("out of memory");
  const std::string text(url);
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), flags); code != CURLUE_OK) {
    return Error(fmt::format("the address does not parse: {}", curl_url_strerror(code)));
  }
  return parsed;
}

}  // namespace

bool is_loopback_destination(std::string_view url) {
  // The flags an easy handle reads its URL with, so that the host is the one it connects to.
  Result<ParsedUrl> parsed = parse(url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  return parsed.ok() && is_loopback_host(part_of(parsed->get(), CURLUPART_HOST));
}

Status check_private_destination(std::string_view url) {
  // Browsers read a backslash as a slash and libcurl as part of the user name: the two would
  // reach different hosts.
  if (url.find('\\') != std::string_view::npos) return Error("the address contains a backslash");
  Result<ParsedUrl> read = parse(url, CURLU_NON_SUPPORT_SCHEME);
  if (!read.ok()) return std::move(read).error();
  const ParsedUrl parsed = std::move(read).value();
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
