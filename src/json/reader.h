// The strict JSON pull reader behind every record that crosses to the page or the web service.
//
// A Reader stands before one value of a JSON text and is moved forward by the calls below; it never
// builds a tree, so repeated keys stay visible and integers stay apart from numbers written with a
// fraction or an exponent. Every failure is an Error whose message is the final text shown for it;
// reading stops at the first one. Not thread-safe; one Reader per text and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumark::json {

// Where a text comes from decides a few details of what a record read reports.
enum class Context {
  // Stored outbox payloads and the web service's response bodies: messages end with
  // " at line {} column {}", and an array form with an element too many fails with "trailing
  // characters".
  kBody,
  // The page's command arguments: messages carry no position, and an array form with an element too
  // many fails with "invalid length {count}, expected fewer elements in array".
  kArguments,
};

// Arrays and objects open at once, the outermost included; one more is "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

  explicit Reader(std::string_view text, Context context = Context::kBody, int max_depth = kMaxDepth);

  Context context() const { return context_; }

  // The kind of the next value, after white space, without consuming it. Fails at the end of the
  // text ("EOF while parsing a value") and where no value can start ("expected value").
  Result<Kind> peek();

  // Consumes a null and answers true, or answers false and consumes nothing.
  Result<bool> read_null();
  // Typed values. A value of another kind fails with "invalid type: {found}, expected {...}"; a
  // string found is quoted with at most 100 of its characters, then "…".
  Result<std::string> read_text();
  Result<bool> read_boolean();
  // A whole number without fraction or exponent from -2147483648 to 2147483647; other integers fail
  // with "invalid value: integer `{}`, expected i32".
  Result<int32_t> read_i32();

  // Reads any value for its syntax alone and drops it: a number is not converted, so one beyond
  // every numeric type (1e400) is skipped like any other.
  Status skip_value();

  // Objects: begin_object(), then next_key() until it answers false (the closing brace consumed).
  // After each key, exactly one value must be read or skipped; its colon is consumed by that read.
  // `expected` names the wanted kind in the type error when the value is not an object.
  Status begin_object(std::string_view expected);
  Result<bool> next_key(std::string& key);
  // Arrays: begin_array(), then next_element() until it answers false (the closing bracket consumed);
  // after each true, exactly one value must be read or skipped.
  Status begin_array(std::string_view expected);
  Result<bool> next_element();

  // Ends a whole text: only white space may follow the value, else "trailing characters".
  Status finish();

  // An error at the current position: the message, followed in the body context by the position.
  Error fail(std::string_view message) const;
  // Consumes the next value (only the opening bracket of an array or object) and fails with
  // "invalid type: {what it was}, expected {expected}".
  Error invalid_type(std::string_view expected);
  // Like fail(), at the first byte of the next value, which is consumed.
  Error fail_at_next(std::string_view message);

 private:
  struct Number;

  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  void skip_white_space();
  // Consumes the colon that separates a key read by next_key() from its value.
  Status start_value();
  Error fail_here(std::string_view message);
  Error fail_at(std::size_t offset, std::string_view message) const;
  Status enter(std::string_view expected, char open);
  Status read_literal(std::string_view word);
  // Consumes a number, checking its syntax alone; answers whether it has a fraction or exponent.
  Result<bool> scan_number();
  Result<Number> read_number();
  Status scan_string(std::string* out);
  Status read_hex4(uint32_t& code);
  Status append_utf8_run(std::string* out);
  Result<std::string> describe_next();

  std::string_view text_;
  Context context_;
  int max_depth_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool colon_pending_ = false;
  bool just_opened_ = false;
};

// The text in double quotes, with a backslash before `"` and `\`, \t \r \n \0 for tab, carriage
// return, line feed and NUL, \u{hex} (lower case) for other control and invisible format
// characters, and every other character, non-ASCII ones included, unchanged. Expects UTF-8; a byte
// that is not part of a valid sequence is written as \x{hex}.
std::string debug_quoted(std::string_view text);

// A number as the reader names it: the shortest positional form that reads back to the same value,
// with ".0" after a whole value ("3.0", "-0.0", "1000.0").
std::string format_floating_point(double value);

}  // namespace vellumark::json
