// UTF-8: telling well-formed text from bytes, and reading code points.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vellumark {

namespace detail {

// What a lead byte begins: the sequence's length (0 when it begins none) and the range its second
// byte must fall in, which rules out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

inline Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // overlong
  if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // overlong
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

// How many bytes at the start of `bytes` follow a well-formed sequence, up to its full length.
inline std::size_t utf8_matching_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const Utf8Lead lead = utf8_lead(byte(0));
  if (lead.length <= 1) return lead.length;
  if (bytes.size() < 2 || byte(1) < lead.low || byte(1) > lead.high) return 1;
  std::size_t matched = 2;
  while (matched < lead.length && matched < bytes.size() && byte(matched) >= 0x80 && byte(matched) <= 0xBF) ++matched;
  return matched;
}

}  // namespace detail

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
inline std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const std::size_t length = detail::utf8_lead(static_cast<unsigned char>(bytes[0])).length;
  return length != 0 && detail::utf8_matching_length(bytes) == length ? length : 0;
}

// Where no well-formed sequence starts (utf8_sequence_length is 0 on non-empty `bytes`): how many
// bytes one replacement character stands for. That is the longest start of a well-formed sequence,
// or the one byte when not even that byte can begin one; the byte that broke the sequence is read
// again as the start of what follows.
inline std::size_t utf8_broken_length(std::string_view bytes) {
  return std::max<std::size_t>(1, detail::utf8_matching_length(bytes));
}

// The code point of one well-formed sequence (as measured by utf8_sequence_length).
inline char32_t decode_utf8(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(sequence[i])); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Whether all of `text` is well-formed UTF-8. Every text read from the store is checked here, and
// nearly all of it is ASCII, so ASCII is passed over eight bytes at a time.
inline bool is_valid_utf8(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.size() - at >= sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & kHighBits) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const std::size_t length = utf8_sequence_length(text.substr(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace vellumark
