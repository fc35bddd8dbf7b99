// Percent-encoding of one URL component.
#pragma once

#include <string>
#include <string_view>

namespace vellumark {

// `text` with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) written as "%XX" in upper
// case, so it cannot add a path segment, a query or a fragment to the URL it is put into.
inline std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace vellumark
