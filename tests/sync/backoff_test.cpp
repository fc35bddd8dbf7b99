/*
 * Checks the wait before a failed push is tried again: first the delay itself, with the random
 * number supplied by the test, then the timestamp made from it. Fixed random values and a fixed
 * start time make the results exact; only the last test uses the real clock and random source, and
 * checks a range.
 */
#include "sync/backoff.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/case_name.h"

namespace vellumark::sync {
namespace {

using std::chrono::seconds;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct DelayCase {
  const char* name;
  uint32_t attempt;
  uint64_t random;
  seconds delay;
  VELLUMARK_PRINT_AS_NAME(DelayCase)
};

// UINT64_MAX modulo the quarters 2, 5, 10, 20 and 40 is 1, 0, 5, 15 and 15.
const DelayCase kDelays[] = {
    {"Attempt0Low", 0, 0, seconds(5)},
    {"Attempt0High", 0, kMax, seconds(5)},
    {"Attempt1Low", 1, 0, seconds(10)},
    {"Attempt1High", 1, kMax, seconds(11)},
    {"Attempt2Low", 2, 0, seconds(20)},
    {"Attempt2High", 2, kMax, seconds(20)},
    {"Attempt2HighestExtra", 2, 4, seconds(24)},
    {"Attempt3Low", 3, 0, seconds(40)},
    {"Attempt3High", 3, kMax, seconds(45)},
    {"Attempt4Low", 4, 0, seconds(80)},
    {"Attempt4High", 4, kMax, seconds(95)},
    {"Attempt5Low", 5, 0, seconds(160)},
    {"Attempt5High", 5, kMax, seconds(175)},
    {"Attempt5HighestExtra", 5, 39, seconds(199)},
    {"Attempt6Low", 6, 0, seconds(300)},
    {"Attempt6High", 6, kMax, seconds(300)},
    {"Attempt63Low", 63, 0, seconds(300)},
    {"Attempt63High", 63, kMax, seconds(300)},
    {"Attempt64Low", 64, 0, seconds(300)},
    {"Attempt64High", 64, kMax, seconds(300)},
    {"LargestAttemptLow", 4294967295u, 0, seconds(300)},
    {"LargestAttemptHigh", 4294967295u, kMax, seconds(300)},
};

class Delay : public testing::TestWithParam<DelayCase> {};

// The base is 5 seconds doubled per attempt, and the extra is the random number modulo a quarter
// of the base. Attempt 5 gives 160 with a quarter of 40, so 39 yields 199 and the largest random
// number 175. Attempt 6 would reach 320 and is held at 300. Attempts 63, 64 and the largest one
// guard the doubling against overflow.
TEST_P(Delay, DoublesWithARandomExtraUpToTheCap) {
  const DelayCase& row = GetParam();
  int draws = 0;
  const seconds delay = retry_delay(row.attempt, [&] {
    ++draws;
    return row.random;
  });
  EXPECT_EQ(delay, row.delay);
  // At the cap no extra is added, so no random number is drawn.
  EXPECT_EQ(draws, row.attempt < 6 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Attempts, Delay, testing::ValuesIn(kDelays), testing_support::CaseName());

runtime::Timestamp at(std::chrono::nanoseconds sub_second) {
  using namespace std::chrono;
  return sys_days(year(2026) / March / 1) + hours(10) + sub_second;
}

// With a zero extra, attempt 1 adds 10 seconds and attempt 9 the capped 300. The fraction is
// written with three, six or nine digits, or left out when zero.
TEST(NextAttemptTime, KeepsTheSubSecondPartInTheProgramsTimestampForm) {
  using std::chrono::nanoseconds;
  auto zero = [] { return uint64_t{0}; };
  EXPECT_EQ(next_attempt_time(1, at(nanoseconds(500'000'000)), zero), "2026-03-01T10:00:10.500+00:00");
  EXPECT_EQ(next_attempt_time(1, at(nanoseconds(0)), zero), "2026-03-01T10:00:10+00:00");
  EXPECT_EQ(next_attempt_time(1, at(nanoseconds(123'456'000)), zero), "2026-03-01T10:00:10.123456+00:00");
  EXPECT_EQ(next_attempt_time(1, at(nanoseconds(123'456'700)), zero), "2026-03-01T10:00:10.123456700+00:00");
  EXPECT_EQ(next_attempt_time(9, at(nanoseconds(0)), zero), "2026-03-01T10:05:00+00:00");
}

TEST(NextAttemptTime, FromTheClockWithinTheRange) {
  // The text sorts as the time it names, so bounds taken around the call hold it.
  const auto now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  const std::string earliest = runtime::format_timestamp(now() + seconds(160));
  const std::string next = next_attempt_time(5);
  // One second above the longest delay for attempt 5, 160 + 39.
  const std::string latest = runtime::format_timestamp(now() + seconds(200));
  EXPECT_TRUE(next.ends_with("+00:00")) << next;
  // The first 19 characters end with the seconds, so fractions of differing length play no part.
  EXPECT_GE(next.substr(0, 19), earliest.substr(0, 19));
  EXPECT_LE(next.substr(0, 19), latest.substr(0, 19));
}

}  // namespace
}  // namespace vellumark::sync
