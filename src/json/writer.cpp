#include "json/writer.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace vellumark::json {
namespace {

// Bytes copied as they are: printable ASCII but the quote and the backslash. Everything else takes
// the slow path: an escape, or a check of the UTF-8 sequence it begins.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const size_t size = text.size();
  size_t copied = 0;  // text before this is in `out`
  size_t at = 0;
  while (at < size) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (kPlain[byte]) {
      ++at;
      continue;
    }
    if (byte >= 0x80) {
      const size_t length = utf8_sequence_length(text.substr(at));
      if (length != 0) {
        at += length;
        continue;
      }
      out.append(text.data() + copied, at - copied);
      out += "\xEF\xBF\xBD";
      at += utf8_broken_length(text.substr(at));
    } else {
      out.append(text.data() + copied, at - copied);
      append_escape(out, byte);
      ++at;
    }
    copied = at;
  }
  out.append(text.data() + copied, size - copied);
  out += '"';
}

void append_integer(std::string& out, int64_t value) {
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

}  // namespace vellumark::json
