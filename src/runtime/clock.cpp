/*
 * Converts between nanosecond timestamps and RFC 3339 text. Writing always uses UTC with a +00:00
 * offset; reading accepts any offset and converts to UTC. The parser moves one shared position
 * through the text with two small helpers and gives up at the first mismatch.
 */
#include "runtime/clock.h"

#include <fmt/format.h>

namespace vellumark::runtime {

std::string format_timestamp(Timestamp time) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so times before 1970 work: one nanosecond before the epoch
  // falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(time - day));
  const auto nanos = (time - floor<seconds>(time)).count();
  std::string fraction;
  // Uses the shortest of no, three, six or nine digits that loses nothing: 500'000'000 gives .500,
  // 1'500'000 gives .001500 and 1'500 gives .000001500.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

namespace {

// Reads `count` digits at `at` as a number; false when one is not a digit or the text ends.
bool digits(std::string_view text, size_t& at, size_t count, int& value) {
  // `at` moves only on success, but `value` may hold a partial number after a failure.
  if (text.size() < at + count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// Accepts one character out of the set `any_of`, not the whole string, which is how "Tt" allows
// either case.
bool expect(std::string_view text, size_t& at, std::string_view any_of) {
  if (at >= text.size() || any_of.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, at, 4, year) || !expect(text, at, "-") || !digits(text, at, 2, month) || !expect(text, at, "-") ||
      !digits(text, at, 2, day) || !expect(text, at, "Tt") || !digits(text, at, 2, hour) || !expect(text, at, ":") ||
      !digits(text, at, 2, minute) || !expect(text, at, ":") || !digits(text, at, 2, second)) {
    return std::nullopt;
  }
  // Building the date checks nothing; ok() below is what refuses February 30.
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (:60) names the same instant as the second after it.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t count = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
      // Digits past the ninth are read but dropped, not rounded.
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
    }
    if (count == 0) return std::nullopt;
    // Pads to nanoseconds: ".5" leaves 5 after one digit, and eight multiplications make it
    // 500'000'000.
    for (; count < 9; ++count) nanos *= 10;
  }
  minutes offset{0};
  // Z means UTC, so the offset stays zero and the branch is empty.
  if (expect(text, at, "Zz")) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    int offset_hours = 0, offset_minutes = 0;
    if (!digits(text, at, 2, offset_hours) || !expect(text, at, ":") || !digits(text, at, 2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // The sign applies to the total, so -00:30 gives -30 minutes although its hours are zero.
    offset = minutes(sign * (offset_hours * 60 + offset_minutes));
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole timestamp invalid.
  if (at != text.size()) return std::nullopt;
  // Local time minus offset is UTC: 12:00 at +02:00 becomes 10:00.
  return Timestamp(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) - offset;
}

std::string now_timestamp() {
  return format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace vellumark::runtime
