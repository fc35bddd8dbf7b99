/*
 * Words the errors read_record() returns when a record's keys or element count do not fit its
 * field table; the reader adds the position where its context calls for one.
 */
#include "json/record.h"

namespace vellumark::json::detail {

std::string struct_description(std::string_view name) { return "struct " + std::string(name); }

Error missing_field(const Reader& reader, std::string_view key) {
  return reader.fail("missing field `" + std::string(key) + "`");
}

Error duplicate_field(const Reader& reader, std::string_view key) {
  return reader.fail("duplicate field `" + std::string(key) + "`");
}

Error too_few_elements(const Reader& reader, std::size_t count, std::string_view name, std::size_t fields) {
  return reader.fail("invalid length " + std::to_string(count) + ", expected " + struct_description(name) + " with " +
                     std::to_string(fields) + (fields == 1 ? " element" : " elements"));
}

Error too_many_elements(Reader& reader, std::size_t fields) {
  if (reader.context() == Context::kBody) return reader.fail_at_next("trailing characters");
  // The page's arguments name the whole length, as a decoder holding the complete array would.
  std::size_t count = fields;
  // The caller's next_element() has already answered true, so a value must be skipped before
  // asking again. With 2 fields and [1,2,3,4], count goes 2, 3, 4. A syntax error further on is
  // returned instead of the length error.
  while (true) {
    if (auto skipped = reader.skip_value(); !skipped.ok()) return std::move(skipped).error();
    ++count;
    auto more = reader.next_element();
    if (!more.ok()) return std::move(more).error();
    if (!*more) break;
  }
  return reader.fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
}

}  // namespace vellumark::json::detail
