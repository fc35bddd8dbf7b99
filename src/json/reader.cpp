/*
 * Reads a JSON text by pulling: the caller asks for the type it expects, or opens an object or
 * array and steps through it with next_key or next_element, and no tree is built. One cursor,
 * pos_, moves through text_; reading a value starts with peek, which takes the colon a key left
 * pending, skips white space and tells the kind from the first byte. After next_key returns true
 * the value must be read or skipped before the next key is asked for. depth_ and just_opened_ are
 * shared by the calls that open, step through and close containers. finish, called last, rejects
 * anything but white space after the value.
 */
#include "json/reader.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "base/utf8.h"

namespace vellumark::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a character that is no hex digit, which read_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `code` is not checked here; scan_string refuses lone surrogates and joins pairs before calling.
// 0xE9 gives C3 A9.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Characters that would vanish or break the line in a one-line debug text.
bool is_invisible(uint32_t code) {
  // Tab, carriage return, line feed and NUL are in the first range too, but debug_quoted gives
  // them short escapes before it asks here.
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0xAD || code == 0x061C || code == 0x180E ||
         (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
         (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x206F) || code == 0xFEFF ||
         (code >= 0xFFF9 && code <= 0xFFFB) || code == 0xFFFE || code == 0xFFFF;
}

// Lower case without leading zeros. A 32-bit value has at most 8 hex digits, so the buffer cannot
// run out.
std::string hex(uint32_t value) {
  char buffer[16];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

// Whether a decimal number that std::from_chars found out of range is too large (rather than too
// close to zero): its first significant digit stands at 10^(order - 1).
bool overflows(std::string_view number) {
  // 0.001e-400 has two zeros after the point before its first significant digit, so order is -2
  // and the sum -402: too small. 123e400 has order 3 and the sum 403: too large.
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long order = 0;
  bool significant = false;
  bool after_point = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      after_point = true;
      continue;
    }
    if (!significant && number[i] != '0') significant = true;
    if (significant && !after_point) ++order;
    if (!significant && after_point) --order;
  }
  // With zeros alone the value is zero whatever the exponent says.
  if (!significant) return false;
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    // Capped so that a long run of exponent digits cannot overflow `exponent`.
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

// A text from the input as a message quotes it: at most kQuotedCharacters whole characters, then
// "…" when there was more, so that an error about a huge value stays a short line.
constexpr std::size_t kQuotedCharacters = 100;

std::string quoted_input(std::string_view text) {
  std::size_t end = 0;
  // A byte that starts no valid sequence counts as one character, so the loop moves on and the cut
  // never splits a valid one. The limit applies before debug_quoted's escapes lengthen the text.
  for (std::size_t characters = 0; end < text.size() && characters < kQuotedCharacters; ++characters) {
    end += std::max<std::size_t>(1, utf8_sequence_length(text.substr(end)));
  }
  if (end == text.size()) return debug_quoted(text);
  return debug_quoted(std::string(text.substr(0, end)) + "\u2026");
}

}  // namespace

// `kind` tells which of the three values is set; the others stay zero. read_number uses kSigned
// for negative integers alone, so a positive one is kUnsigned even where int64_t would hold it.
struct Reader::Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::kUnsigned:
        return "integer `" + std::to_string(unsigned_value) + "`";
      case Kind::kSigned:
        return "integer `" + std::to_string(signed_value) + "`";
      case Kind::kFloat:
        break;
    }
    return "floating point `" + format_floating_point(float_value) + "`";
  }
};

Reader::Reader(std::string_view text, Context context, int max_depth)
    : text_(text), context_(context), max_depth_(max_depth) {}

// JSON allows these four characters and no other white space; a form feed, for one, is left for
// the caller to reject.
void Reader::skip_white_space() {
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

Error Reader::fail_at(std::size_t offset, std::string_view message) const {
  if (context_ == Context::kArguments) return Error(std::string(message));
  const std::string_view before = text_.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  return Error(std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

// For faults seen at the end of the text or after the offending bytes were consumed; fail_here is
// for a byte still under the cursor.
Error Reader::fail(std::string_view message) const { return fail_at(pos_, message); }

// A fault found at the current byte counts that byte as read.
Error Reader::fail_here(std::string_view message) { return fail_at(std::min(pos_ + 1, text_.size()), message); }

// Skipping first makes the position that of the next token rather than of the gap before it.
Error Reader::fail_at_next(std::string_view message) {
  skip_white_space();
  return fail_here(message);
}

// The colon after a key is taken here, when its value is first asked for, so a missing one is
// reported by that read and not by next_key. Clearing the flag lets peek run again on the same
// value.
Status Reader::start_value() {
  if (!colon_pending_) return ok_status();
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (current() != ':') return fail_here("expected `:`");
  ++pos_;
  colon_pending_ = false;
  return ok_status();
}

// Leaves the cursor on the value's first byte, which callers then test through current(), and can
// be repeated. That byte alone decides: "nul" is kNull here and fails later in read_literal.
Result<Reader::Kind> Reader::peek() {
  VM_TRY(start_value());
  skip_white_space();
  if (at_end()) return fail("EOF while parsing a value");
  switch (current()) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBoolean;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      if (current() == '-' || is_digit(current())) return Kind::kNumber;
      return fail_here("expected value");
  }
}

// Does not look past the word: in "nullx" the x is caught by the next call to next_key,
// next_element or finish.
Status Reader::read_literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end()) return fail("EOF while parsing a value");
    if (current() != expected) return fail_here("expected ident");
    ++pos_;
  }
  return ok_status();
}

// Checks JSON's number grammar without computing a value; the cursor must be on '-' or a digit and
// ends just past the number. The result tells whether it has a fraction or an exponent, so 1.0 and
// 1e0 count as floats although their value is whole.
Result<bool> Reader::scan_number() {
  if (current() == '-') ++pos_;
  if (at_end()) return fail("invalid number");
  if (current() == '0') {
    ++pos_;
    // No digit may follow a leading zero: 01 is refused, 0 and 0.1 are not.
    if (!at_end() && is_digit(current())) return fail_here("invalid number");
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) ++pos_;
  } else {
    return fail_here("invalid number");
  }
  bool is_float = false;
  if (!at_end() && current() == '.') {
    ++pos_;
    is_float = true;
    if (at_end()) return fail("invalid number");
    if (!is_digit(current())) return fail_here("invalid number");
    while (!at_end() && is_digit(current())) ++pos_;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    is_float = true;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end()) return fail("invalid number");
    if (!is_digit(current())) return fail_here("invalid number");
    while (!at_end() && is_digit(current())) ++pos_;
  }
  return is_float;
}

Result<Reader::Number> Reader::read_number() {
  const std::size_t start = pos_;
  auto scanned = scan_number();
  if (!scanned.ok()) return std::move(scanned).error();
  const bool is_float = *scanned;
  const std::string_view token = text_.substr(start, pos_ - start);
  const bool negative = token[0] == '-';

  Number number;
  if (!is_float) {
    // Integers are those that fit an unsigned or a signed 64-bit integer; -0 is not one.
    const std::string_view digits = negative ? token.substr(1) : token;
    uint64_t magnitude = 0;
    // std::from_chars takes no minus sign for an unsigned type, hence the digits without it.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A magnitude beyond 64 bits fails this test and goes on to be read as a float.
    if (error == std::errc() && end == digits.data() + digits.size()) {
      constexpr uint64_t kSignedLimit = uint64_t{1} << 63;
      if (!negative) {
        number.kind = Number::Kind::kUnsigned;
        number.unsigned_value = magnitude;
        return number;
      }
      // -0 falls through so that the float keeps its sign, and so does anything below -2^63.
      if (magnitude != 0 && magnitude <= kSignedLimit) {
        number.kind = Number::Kind::kSigned;
        // 2^63 has no positive int64_t, so the lowest value is named directly rather than reached
        // by negation.
        number.signed_value =
            magnitude == kSignedLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        return number;
      }
    }
  }
  number.kind = Number::Kind::kFloat;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number.float_value);
  // std::from_chars reports both too large and too small this way and leaves the value unset.
  // 1e400 is an error; 1e-400 becomes zero with the sign of the token.
  if (error == std::errc::result_out_of_range) {
    if (overflows(token)) return fail("number out of range");
    number.float_value = negative ? -0.0 : 0.0;
  } else if (error != std::errc() || end != token.data() + token.size()) {
    return fail("invalid number");
  }
  return number;
}

// Takes exactly four digits in either case and leaves the cursor after them. On failure `code` may
// hold part of the value.
Status Reader::read_hex4(uint32_t& code) {
  code = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail("EOF while parsing a string");
    const int digit = hex_value(current());
    if (digit < 0) return fail_here("invalid escape");
    code = code * 16 + static_cast<uint32_t>(digit);
    ++pos_;
  }
  return ok_status();
}

// Copies one character per call, validating it on the way; scan_string's loop calls again for the
// next.
Status Reader::append_utf8_run(std::string* out) {
  const std::size_t length = utf8_sequence_length(text_.substr(pos_));
  if (length == 0) return fail_here("invalid UTF-8 in string");
  out->append(text_.substr(pos_, length));
  pos_ += length;
  return ok_status();
}

// Reads the string at the current quote. With `out` the text is decoded into it and must be valid
// UTF-8; without, only the JSON syntax is checked.
Status Reader::scan_string(std::string* out) {
  // Steps over the opening quote, which the caller must have found under the cursor.
  ++pos_;
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') {
      ++pos_;
      return ok_status();
    }
    // Control characters must be escaped in JSON. The unsigned `c` matters here: as a signed char,
    // bytes from 0x80 up would be negative and land in this test.
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      if (out == nullptr) {
        // Going byte by byte is enough to find the end, as no byte of a multi-byte UTF-8 character
        // equals a quote or a backslash.
        ++pos_;
      } else {
        VM_TRY(append_utf8_run(out));
      }
      continue;
    }
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    const char escape = current();
    ++pos_;
    char simple = 0;
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        simple = escape;
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        // The escape letter is already consumed, so fail counts it as read, just as fail_here
        // would have done before the step.
        return fail("invalid escape");
    }
    if (simple != 0) {
      if (out != nullptr) *out += simple;
      continue;
    }
    uint32_t code = 0;
    VM_TRY(read_hex4(code));
    // A trailing surrogate cannot come first. This and the pair check below also run without
    // `out`, so a skipped string fails on them too.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("invalid unicode code point");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (at_end()) return fail("EOF while parsing a string");
      if (current() != '\\') return fail_here("unexpected end of hex escape");
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      if (current() != 'u') return fail_here("unexpected end of hex escape");
      ++pos_;
      uint32_t low = 0;
      VM_TRY(read_hex4(low));
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) append_utf8(*out, code);
  }
}

// For error messages alone: a scalar is consumed whole, but of an array or object just the opening
// bracket, without counting it in depth_, so reading cannot sensibly go on afterwards.
Result<std::string> Reader::describe_next() {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  switch (*kind) {
    case Kind::kNull:
      VM_TRY(read_literal("null"));
      return std::string("null");
    case Kind::kBoolean: {
      const bool value = current() == 't';
      VM_TRY(read_literal(value ? "true" : "false"));
      return std::string(value ? "boolean `true`" : "boolean `false`");
    }
    case Kind::kNumber: {
      auto number = read_number();
      if (!number.ok()) return std::move(number).error();
      return number->describe();
    }
    case Kind::kString: {
      std::string text;
      VM_TRY(scan_string(&text));
      return "string " + quoted_input(text);
    }
    case Kind::kArray:
      ++pos_;
      return std::string("sequence");
    case Kind::kObject:
      ++pos_;
      return std::string("map");
  }
  return std::string("value");
}

// A fault inside the value found wins over the type mismatch: an unterminated string where a
// number was wanted is reported as the end of input. Otherwise the position is the one after the
// value, or after the opening bracket of a container.
Error Reader::invalid_type(std::string_view expected) {
  auto found = describe_next();
  if (!found.ok()) return std::move(found).error();
  return fail("invalid type: " + *found + ", expected " + std::string(expected));
}

// On false the value is still unread, though the colon before it has been taken, so the caller can
// go on with the read for the type it expects.
Result<bool> Reader::read_null() {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  if (*kind != Kind::kNull) return false;
  VM_TRY(read_literal("null"));
  return true;
}

Result<std::string> Reader::read_text() {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  // A null is a type mismatch, not an empty string; callers that accept null ask read_null first.
  if (*kind != Kind::kString) return invalid_type("a string");
  std::string text;
  VM_TRY(scan_string(&text));
  return text;
}

Result<bool> Reader::read_boolean() {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  if (*kind != Kind::kBoolean) return invalid_type("a boolean");
  // peek has vouched for 't' or 'f' under the cursor; read_literal checks the rest of the word.
  const bool value = current() == 't';
  VM_TRY(read_literal(value ? "true" : "false"));
  return value;
}

Result<int32_t> Reader::read_i32() {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  if (*kind != Kind::kNumber) return invalid_type("i32");
  auto number = read_number();
  if (!number.ok()) return std::move(number).error();
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  switch (number->kind) {
    case Number::Kind::kFloat:
      // No float is converted, not even a whole one: 1.0 is an invalid type, while 2147483648 is
      // an integer and so an invalid value.
      return fail("invalid type: " + number->describe() + ", expected i32");
    case Number::Kind::kUnsigned:
      if (number->unsigned_value <= static_cast<uint64_t>(kMax)) return static_cast<int32_t>(number->unsigned_value);
      break;
    case Number::Kind::kSigned:
      // kSigned values are negative, so the lower bound is the one to check.
      if (number->signed_value >= kMin) return static_cast<int32_t>(number->signed_value);
      break;
  }
  return fail("invalid value: " + number->describe() + ", expected i32");
}

Status Reader::enter(std::string_view expected, char open) {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  // Comparing the byte rather than the kind lets one function serve both brackets.
  if (current() != open) return invalid_type(expected);
  ++pos_;
  // Tested after the bracket is consumed, so the reported position includes it. next_key and
  // next_element lower depth_ again at the closing bracket.
  if (depth_ >= max_depth_) return fail("recursion limit exceeded");
  ++depth_;
  // Tells the next call to next_key or next_element that no comma is due yet.
  just_opened_ = true;
  return ok_status();
}

Status Reader::begin_object(std::string_view expected) { return enter(expected, '{'); }

Status Reader::begin_array(std::string_view expected) { return enter(expected, '['); }

// True means `key` holds the decoded name and its value is next; false means the closing brace was
// consumed. Repeated keys are returned as they come, so handling duplicates is up to the caller.
Result<bool> Reader::next_key(std::string& key) {
  assert(!colon_pending_ && "the previous key's value was neither read nor skipped");
  skip_white_space();
  if (at_end()) return fail("EOF while parsing an object");
  if (current() == '}') {
    ++pos_;
    --depth_;
    // The flag now speaks for the enclosing container, where a comma is due after this one. If it
    // stayed set after an empty object, the parent would accept its next member without a comma.
    just_opened_ = false;
    return false;
  }
  if (just_opened_) {
    just_opened_ = false;
  } else {
    if (current() != ',') return fail_here("expected `,` or `}`");
    ++pos_;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing an object");
    // Without this test `{"a":1,}` would fail as a key that is not a string, a less helpful
    // message.
    if (current() == '}') return fail_here("trailing comma");
  }
  if (current() != '"') return fail_here("key must be a string");
  // scan_string appends, so the previous key has to go first.
  key.clear();
  VM_TRY(scan_string(&key));
  colon_pending_ = true;
  return true;
}

// True leaves the element unread for the caller to read or skip before the next call. In `[,1]`
// the first call returns true without looking at the comma, and the read of the element then
// fails.
Result<bool> Reader::next_element() {
  skip_white_space();
  if (at_end()) return fail("EOF while parsing a list");
  if (current() == ']') {
    ++pos_;
    --depth_;
    // As in next_key: in `[[] 1]` the outer array must still ask for its comma after the empty
    // inner one.
    just_opened_ = false;
    return false;
  }
  if (just_opened_) {
    just_opened_ = false;
    return true;
  }
  if (current() != ',') return fail_here("expected `,` or `]`");
  ++pos_;
  skip_white_space();
  if (at_end()) return fail("EOF while parsing a value");
  if (current() == ']') return fail_here("trailing comma");
  return true;
}

// Iterative, so that a deeply nested text cannot exhaust the stack whatever the depth budget.
Status Reader::skip_value() {
  std::vector<bool> open_objects;  // one entry per container entered here: true for an object
  // Thrown away, but next_key decodes it, so keys of a skipped object must be valid UTF-8 while
  // its string values are not checked for that.
  std::string key;
  while (true) {
    auto kind = peek();
    if (!kind.ok()) return std::move(kind).error();
    switch (*kind) {
      case Kind::kNull:
        VM_TRY(read_literal("null"));
        break;
      case Kind::kBoolean:
        VM_TRY(read_literal(current() == 't' ? "true" : "false"));
        break;
      case Kind::kNumber: {
        // Syntax alone: a number too large for any type is still well-formed JSON.
        auto number = scan_number();
        if (!number.ok()) return std::move(number).error();
        break;
      }
      case Kind::kString:
        VM_TRY(scan_string(nullptr));
        break;
      case Kind::kArray:
        // Containers being skipped count against max_depth_ like those being read, so skipping too
        // deep a text fails as well.
        VM_TRY(begin_array("a sequence"));
        open_objects.push_back(false);
        break;
      case Kind::kObject:
        VM_TRY(begin_object("a map"));
        open_objects.push_back(true);
        break;
    }
    // Close every container that ends here; stop where another value follows.
    while (true) {
      // Nothing is open that was entered here, so the value asked for is complete; containers the
      // caller opened are left alone.
      if (open_objects.empty()) return ok_status();
      // For `[1,{}]`: the array is pushed and an element follows; after 1 another follows; the
      // object is pushed, has no key and is popped; the array then ends, is popped, and the stack
      // is empty.
      auto more = open_objects.back() ? next_key(key) : next_element();
      if (!more.ok()) return std::move(more).error();
      if (*more) break;
      open_objects.pop_back();
    }
  }
}

// To be called once the outermost value has been read: "1 \\n" passes, "1 2" fails at the 2.
Status Reader::finish() {
  skip_white_space();
  if (!at_end()) return fail_here("trailing characters");
  return ok_status();
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    if (length == 0) {
      // An ill-formed byte is shown by its value, 0xFF as \\x{ff}, and the scan resumes at the
      // byte right after it.
      out += "\\x{" + hex(static_cast<unsigned char>(text[i])) + "}";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    i += length;
    const uint32_t code = static_cast<uint32_t>(decode_utf8(sequence));
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_invisible(code)) {
          out += "\\u{" + hex(code) + "}";
        } else {
          out += sequence;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_floating_point(double value) {
  // NaN and the infinities are spelled out first, as they have no point and would otherwise get
  // ".0" appended below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation writes out every place: about 309 digits for the largest double and some 330
  // characters for the smallest ones, which fits.
  char buffer[512];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  std::string text(buffer, end);
  // Keeps a whole float distinct from an integer in messages: 5e0 is shown as 5.0.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace vellumark::json
