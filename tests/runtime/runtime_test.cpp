/*
 * Checks timestamp and UUID formats, then how a Runtime runs work on its task pool and its
 * blocking pool and how it shuts down. The threading tests park jobs on condition variables,
 * latches or promises and let them go on purpose, so they depend on events and not on sleeps.
 * Waits that a defect could leave hanging are mostly bounded by kHangLimit, which turns a hang
 * into a failure. Jobs capture the test's locals by reference, so a test waits for them to finish
 * before those locals go.
 */
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "support/case_name.h"

namespace vellumark::runtime {
namespace {

using namespace std::chrono;

// One row: a time, the exact text expected for it, and the name that the test gets.
struct TimestampCase {
  const char* name;
  Timestamp time;
  const char* text;
  VELLUMARK_PRINT_AS_NAME(TimestampCase)
};

constexpr sys_days kDay = 2026y / December / 17;

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing. So 500100us
// gives .500100, not .5001, and a whole second has no fraction at all.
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

// The row names become part of the test names, so GoogleTest needs them to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Times, TimestampForm, testing::ValuesIn(kTimestamps), testing_support::CaseName());

TEST(Clock, NowHasTheTimestampForm) {
  std::string now = now_timestamp();
  // The clock's value is unknown here, so the pattern accepts each length of fraction that the
  // table above shows.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << now;
}

TEST(Uuid, IsVersion4LowerCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid();
    // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, the hex
    // digits whose top two bits are the variant's 10.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    seen.insert(id);
  }
  // A repeated id would be dropped by the set and leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

// What run_blocking answers, the same from a command's body (a blocking-pool thread, where the work
// runs in place) and from a thread of the caller's own (where it runs on the pool).
std::string run_blocking_answers(Runtime& runtime) {
  Result<int> value = runtime.run_blocking([] { return 41 + 1; });
  // An Error that the work returns keeps its message unchanged, whereas the exceptions below come
  // back with a "Task join error" prefix.
  Result<int> failed = runtime.run_blocking([]() -> Result<int> { return Error("Note not found"); });
  Status nothing = runtime.run_blocking([] {});
  Result<int> thrown = runtime.run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  // An int is not a std::exception, so there is no what() to quote and the message is a fixed one.
  Status unknown = runtime.run_blocking([] { throw 7; });
  return fmt::format("{} | {} | {} | {} | {}", *value, failed.error().message(), nothing.ok(), thrown.error().message(),
                     unknown.error().message());
}

constexpr const char* kRunBlockingAnswers =
    "42 | Note not found | true | Task join error: task failed: disk on fire | "
    "Task join error: task failed with an unknown exception";

// Long enough for any loaded machine; reached only when the work never comes.
constexpr auto kHangLimit = 60s;

TEST(Runtime, RunBlockingAnswersAlikeFromABodyAndFromAnOwnThread) {
  Runtime runtime(1, 1);
  EXPECT_EQ(run_blocking_answers(runtime), kRunBlockingAnswers);

  // With one blocking thread, a body that waited for another blocking thread would never end.
  std::promise<std::string> answers;
  // Set before answers in the body, so once answers is ready, reading this one cannot block.
  std::promise<bool> same_thread;
  runtime.spawn_blocking([&] {
    const auto body = std::this_thread::get_id();
    Result<bool> inner = runtime.run_blocking([&] { return std::this_thread::get_id() == body; });
    same_thread.set_value(inner.ok() && *inner);
    answers.set_value(run_blocking_answers(runtime));
  });
  auto answered = answers.get_future();
  ASSERT_EQ(answered.wait_for(kHangLimit), std::future_status::ready) << "a body waited for a second thread";
  EXPECT_EQ(answered.get(), kRunBlockingAnswers);
  EXPECT_TRUE(same_thread.get_future().get()) << "the work runs on the body's own thread";
}

// Each pool has a single thread. If an exception ended that thread, the job queued behind it would
// never run and its promise would stay unset.
TEST(Runtime, ExceptionInTaskDoesNotStopThePool) {
  Runtime runtime(1, 1);
  runtime.spawn([] { throw std::logic_error("bug"); });
  runtime.spawn_blocking([] { throw std::logic_error("bug"); });
  std::promise<void> after;
  std::promise<void> after_blocking;
  runtime.spawn([&] { after.set_value(); });
  runtime.spawn_blocking([&] { after_blocking.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(after_blocking.get_future().wait_for(kHangLimit), std::future_status::ready);
}

// Every job waits until all of them run at once: only a pool that grows gets them all there, and
// the one task-pool thread stays free meanwhile.
TEST(Runtime, BlockingPoolGrowsWhileItsThreadsWait) {
  constexpr int kWaiting = 64;
  Runtime runtime(1);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int ended = 0;
  bool released = false;
  for (int i = 0; i < kWaiting; ++i) {
    runtime.spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      ++ended;
      changed.notify_all();
    });
  }
  std::promise<void> task_ran;
  // Checked before released is set, so the blocking jobs cannot have finished and made room for
  // this task.
  runtime.spawn([&] { task_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(kHangLimit), std::future_status::ready) << "a task waited behind them";

  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, kHangLimit, [&] { return running == kWaiting; }))
      << "only " << running << " of the waiting jobs got a thread";
  released = true;
  changed.notify_all();
  // The jobs use the mutex, the condition and the counters by reference, and these are destroyed
  // before the runtime. All 64 must be past their last use first.
  changed.wait(lock, [&] { return ended == kWaiting; });
}

TEST(BlockingPool, KeepsToItsCap) {
  BlockingPool pool(2, 10s);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int done = 0;
  bool open = false;
  for (int i = 0; i < 3; ++i) {
    pool.post([&] {
      std::unique_lock lock(mutex);
      // Counts the jobs inside at the same moment. Two jobs bring it to 2; the third can start
      // only after one of them has lowered running, so the peak stays 2 unless the pool makes a
      // third thread.
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --running;
      ++done;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return running == 2; });
  // Read while both jobs are held by open, so neither thread can have gone idle.
  EXPECT_EQ(pool.threads(), 2u);
  open = true;
  changed.notify_all();
  changed.wait(lock, [&] { return done == 3; });
  EXPECT_EQ(most, 2) << "the third job waited its turn";
}

// A long wait, as a sign-in waiting for the browser: it ends when the program ends.
void wait_for_the_end(Runtime& runtime, std::latch& waiting, std::promise<bool>& ended_by_stop) {
  runtime.spawn_blocking([&] {
    std::mutex mutex;
    // Nobody notifies this condition, so the stop token alone can end the wait. The _any form is
    // needed because std::condition_variable has no wait that takes a token.
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    waiting.count_down();
    // The wait returns the predicate's value, which is always false, so coming back at all means
    // that stop was requested.
    const bool stopped = !never.wait(lock, runtime.stop_token(), [] { return false; });
    ended_by_stop.set_value(stopped && runtime.stop_requested());
  });
}

TEST(Runtime, StopReachesLongWaitsAndCallbacks) {
  Runtime runtime(1);
  std::latch waiting(1);
  std::promise<bool> ended_by_stop;
  wait_for_the_end(runtime, waiting, ended_by_stop);
  // Makes sure the job has started before the stop is raised. A stop that arrives just before its
  // wait still counts, as the wait checks the token.
  waiting.wait();
  std::promise<void> callback_ran;
  // A promise can be set once only, so a callback that ran again on the second request_stop()
  // would throw.
  std::stop_callback on_stop(runtime.stop_token(), [&] { callback_ran.set_value(); });

  runtime.request_stop();
  runtime.request_stop();  // a second raise changes nothing
  auto stopped = ended_by_stop.get_future();
  ASSERT_EQ(stopped.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(callback_ran.get_future().wait_for(0s), std::future_status::ready) << "callbacks run in request_stop";

  bool late = false;
  // The constructor itself runs the callback on this thread when stop was already requested, so a
  // plain bool is enough.
  std::stop_callback registered_after(runtime.stop_token(), [&] { late = true; });
  EXPECT_TRUE(late) << "a callback registered after the end runs at once";
}

TEST(Runtime, DestroyingItEndsLongWaits) {
  std::latch waiting(1);
  std::promise<bool> ended_by_stop;
  auto stopped = ended_by_stop.get_future();
  // The runtime lives and dies on a thread of its own, so a destructor that hangs shows up as a
  // timeout on the test's thread.
  std::thread owner([&] {
    Runtime runtime(1);
    wait_for_the_end(runtime, waiting, ended_by_stop);
    waiting.wait();
  });  // ~Runtime: raises the stop token, then waits for the wait to end
  ASSERT_EQ(stopped.wait_for(kHangLimit), std::future_status::ready) << "the destructor did not end the wait";
  EXPECT_TRUE(stopped.get());
  owner.join();
}

}  // namespace
}  // namespace vellumark::runtime
