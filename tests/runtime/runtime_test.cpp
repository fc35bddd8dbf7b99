#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>

#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "support/case_name.h"

namespace vellumark::runtime {
namespace {

using namespace std::chrono;

struct TimestampCase {
  const char* name;
  Timestamp time;
  const char* text;
  VELLUMARK_PRINT_AS_NAME(TimestampCase)
};

constexpr sys_days kDay = 2026y / December / 17;

const TimestampCase kTimestamps[] = {
    {"WholeSecond", kDay + 4h + 42min + 7s, "2026-12-17T04:42:07+00:00"},
    {"Milliseconds", kDay + 4h + 42min + 7s + 120ms, "2026-12-17T04:42:07.120+00:00"},
    {"OneMillisecond", kDay + 1ms, "2026-12-17T00:00:00.001+00:00"},
    {"Microseconds", kDay + 23h + 59min + 59s + 123456us, "2026-12-17T23:59:59.123456+00:00"},
    {"MicrosecondsEndingInZeros", kDay + 500100us, "2026-12-17T00:00:00.500100+00:00"},
    {"Nanoseconds", kDay + 1ns, "2026-12-17T00:00:00.000000001+00:00"},
    {"Epoch", Timestamp{}, "1970-01-01T00:00:00+00:00"},
    {"LeapDay", sys_days{2028y / February / 29} + 12h, "2028-02-29T12:00:00+00:00"},
};

class TimestampForm : public testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampForm, Formats) { EXPECT_EQ(format_timestamp(GetParam().time), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Times, TimestampForm, testing::ValuesIn(kTimestamps), testing_support::CaseName());

TEST(Clock, NowHasTheTimestampForm) {
  std::string now = now_timestamp();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << now;
}

TEST(Uuid, IsVersion4LowerCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Runtime, BlockingWorkResultsPassThrough) {
  Runtime runtime(2, 2);
  std::promise<std::string> done;
  runtime.spawn([&] {
    Result<int> value = runtime.run_blocking([] { return 41 + 1; });
    Result<int> failed = runtime.run_blocking([]() -> Result<int> { return Error("Note not found"); });
    Status nothing = runtime.run_blocking([] {});
    done.set_value(fmt::format("{} {} {}", *value, failed.error().message(), nothing.ok()));
  });
  EXPECT_EQ(done.get_future().get(), "42 Note not found true");
}

TEST(Runtime, ExceptionInBlockingWorkBecomesJoinError) {
  Runtime runtime(1, 1);
  Result<int> thrown = runtime.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "Task join error: task failed: disk on fire");
  Status unknown = runtime.run_blocking([] { throw 7; });
  EXPECT_EQ(unknown.error().message(), "Task join error: task failed with an unknown exception");
}

TEST(Runtime, ExceptionInTaskDoesNotStopThePool) {
  Runtime runtime(1, 1);
  runtime.spawn([] { throw std::logic_error("bug"); });
  std::promise<void> after;
  runtime.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vellumark::runtime
