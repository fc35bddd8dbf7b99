// Absolute URLs as browsers parse and write them back (the WHATWG URL Standard's basic parser, no
// base URL): what the redirect URI of a sign-in is checked against, and what the browser's request
// for it is compared with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumark::auth {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: lower-case domain, dotted IPv4, [IPv6]; none for "scheme:path"
  std::optional<uint16_t> port;     // as written, unless it is the scheme's default
  std::string path;                 // serialised; "/" at least for http, https, ws, wss, ftp and file
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The port written, else the scheme's default (http and ws 80, https and wss 443, ftp 21).
  std::optional<uint16_t> port_or_default() const;
  std::string serialize() const;
};

// Fails with the parser's description of the fault: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character" or "invalid international domain name".
Result<Url> parse_url(std::string_view input);

}  // namespace vellumark::auth
