// Body text by its charset, as browsers decode it: the labels and the replacement of malformed
// sequences follow the Encoding Standard for the encodings known here.
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.h"
#include "http/http.h"

namespace vellumark::http {
namespace {

// A new enumerator needs a label list in encoding_of_label and a case in decode_text's switch.
enum class Encoding { kUtf8, kUtf16Le, kUtf16Be, kWindows1252 };

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Writes `c` as one to four UTF-8 bytes: 0x20AC falls in the three-byte range and gives E2 82 AC.
// The value is not checked, and a surrogate would come out as ill-formed UTF-8, so decode_utf16
// replaces unpaired ones before they get here.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  // Changes A to Z alone, whatever the locale, so bytes above 0x7F pass through untouched.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f";
  const size_t first = text.find_first_not_of(kBlanks);
  // A text of blanks alone has to leave here, since substr() throws when its start is npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The charset parameter of a Content-Type value, unquoted, or empty.
std::string charset_of(std::string_view content_type) {
  // Starting at the first ';' leaves the media type itself out of the search.
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const size_t end = content_type.find(';', start + 1);
    // For the last parameter `end` is npos and the count is huge; substr() cuts it to what
    // remains.
    std::string_view parameter = trim_blanks(content_type.substr(start + 1, end - start - 1));
    const size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && lower_ascii(trim_blanks(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim_blanks(parameter.substr(equals + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one,
      // where size() - 2 would wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The first charset parameter decides, even with an empty value: `text/html;
      // Charset="UTF-16"` gives "utf-16".
      return lower_ascii(trim_blanks(value));
    }
    start = end;
  }
  return {};
}

// The comparison is exact, so `label` must already be trimmed and in lower case, as charset_of
// returns it. An empty label ends as UTF-8.
Encoding encoding_of_label(const std::string& label) {
  // Plain "utf-16", which names no byte order, is read as little-endian.
  static constexpr std::array<std::string_view, 7> kUtf16Le = {"utf-16le",  "utf-16",          "ucs-2",      "unicode",
                                                               "csunicode", "iso-10646-ucs-2", "unicodefeff"};
  static constexpr std::array<std::string_view, 2> kUtf16Be = {"utf-16be", "unicodefffe"};
  static constexpr std::array<std::string_view, 17> kWindows1252 = {
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  auto in = [&label](const auto& labels) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  if (in(kUtf16Le)) return Encoding::kUtf16Le;
  if (in(kUtf16Be)) return Encoding::kUtf16Be;
  if (in(kWindows1252)) return Encoding::kWindows1252;
  return Encoding::kUtf8;  // its own labels, and every label not known here
}

// How many bytes at the start of `bytes` an ill-formed sequence spans: its lead and the
// continuation bytes that were still acceptable (the "maximal subpart"), at least one.
size_t ill_formed_length(std::string_view bytes) {
  // `bytes` must not be empty, as the lead is read unconditionally.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    // Four leads narrow the range of the byte after them: E0 and F0 to shut out overlong forms, ED
    // to shut out surrogates, F4 to stay within U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  size_t length = 1;
  // E2 82 41 spans two bytes: 82 is acceptable after E2 and 41 is not, so the "A" survives. ED A0
  // spans one, since A0 is above the 9F allowed there. A byte that can't be a lead has `needed` 0
  // and spans itself.
  while (length <= needed && length < bytes.size()) {
    const unsigned char next = byte(length);
    if (next < low || next > high) break;
    // The narrowed range holds for the first continuation byte; later ones may be anything from 80
    // to BF.
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

std::string decode_utf8_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Both branches take at least one byte off the front, which is what ends the loop.
    const size_t length = utf8_sequence_length(bytes);
    if (length > 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(ill_formed_length(bytes));
    }
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  // Reads bytes i and i + 1, so i + 1 must be within `bytes`; both callers below test that first.
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char32_t first = unit(i);
    i += 2;
    if (first >= 0xD800 && first <= 0xDBFF && i + 1 < bytes.size()) {
      const char32_t second = unit(i);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_code_point(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner. The unit after it has not been consumed, so D800 0041 gives
    // U+FFFD and then "A".
    if (first >= 0xD800 && first <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      append_code_point(out, first);
    }
  }
  if (i < bytes.size()) out.append(kReplacement);  // an odd byte at the end
  return out;
}

std::string decode_windows_1252(std::string_view bytes) {
  // 0x80 to 0x9F; the five bytes windows-1252 leaves undefined map to the same code point.
  static constexpr std::array<char16_t, 32> kHigh = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                     0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Outside 0x80 to 0x9F the byte is its own code point: 0xE9 is U+00E9, while 0x80 takes
    // kHigh[0], U+20AC.
    append_code_point(out, byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : byte);
  }
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  // The UTF-8 mark is three bytes and the UTF-16 ones two; the decoders don't look for a mark, so
  // it is cut off here.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_replacing(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  switch (encoding_of_label(charset_of(content_type))) {
    case Encoding::kUtf16Le:
      return decode_utf16(bytes, true);
    case Encoding::kUtf16Be:
      return decode_utf16(bytes, false);
    case Encoding::kWindows1252:
      return decode_windows_1252(bytes);
    case Encoding::kUtf8:
      // Leaves the switch for the UTF-8 decoder below, which also serves a missing or unknown
      // charset.
      break;
  }
  return decode_utf8_replacing(bytes);
}

}  // namespace vellumark::http
