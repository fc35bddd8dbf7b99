// Writing JSON text directly into a string, for answers too large to build as a document first.
//
// The text is byte for byte what nlohmann's compact dump writes with its replacing error handler,
// the form every other answer of the program takes, so a record reads the same whichever way it
// was written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark::json {

// Appends `text` as a JSON string: quotes and backslashes escaped, \b \f \n \r \t for those
// controls, \u00XX (lower-case hex) for the other controls below U+0020, everything else (DEL and
// non-ASCII included) as it is. Bytes that are not well-formed UTF-8 become U+FFFD, one for each
// broken sequence.
void append_string(std::string& out, std::string_view text);

void append_integer(std::string& out, int64_t value);

inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace vellumark::json
