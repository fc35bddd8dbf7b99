// The UTC clock and the program's timestamp text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark::runtime {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: "2026-12-17T04:42:42+00:00", with a fraction only when the sub-second part is
// not zero: 3 digits for whole milliseconds, 6 for whole microseconds, else 9. Never "Z".
std::string format_timestamp(Timestamp time);

// The instant an RFC 3339 date-time names: "2026-12-17T04:42:42.5+01:00", "2026-12-17t03:42:42.5Z",
// any offset, up to nine fraction digits (more are cut); nullopt for anything else.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// The current time in that form.
std::string now_timestamp();

}  // namespace vellumark::runtime
