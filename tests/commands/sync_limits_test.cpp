// The run's deadline and the lock that keeps runs apart, with the deadline at 300 ms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/sync_fixture.h"

namespace vellumark::commands {
namespace {

using fakes::Fault;
using fakes::FaultRule;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Runs syncs of one device against a fake service whose faults hold requests back, then checks the
// answers, the outbox and the requests the service recorded. A fault or a changed base is in place
// before the sync it is meant for. Where two calls must overlap, they run through std::async and
// the test thread decides when they proceed.
constexpr auto kWait = 10s;

class SyncLimits : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    settings_.deadline = 300ms;
  }
};

TEST_F(SyncLimits, AStalledRequestTimesOutAndLeavesItsEntryAsItWas) {
  create(a_, {{"id", "n1"}, {"type", "text"}, {"title", "T"}, {"content", ""}, {"color", "yellow"}});
  synced(a_);
  const std::optional<std::string> synced_at = last_sync_at(a_);
  ASSERT_TRUE(synced_at);
  create(a_, {{"id", "n2"}, {"type", "text"}, {"title", "T"}, {"content", ""}, {"color", "yellow"}});
  // The fault lasts beyond one request, so a repeated POST would stall as well.
  service_.add_fault({"POST", "/v1/notes", Fault::stall(), FaultRule::kForever});
  // Drops the requests of the first sync, so the list checked below holds this run's alone.
  service_.clear_journal();

  const auto started = std::chrono::steady_clock::now();
  SyncAnswer answer = sync(a_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.error, std::string(kSyncTimedOut));
  EXPECT_LT(took, settings_.deadline + 1s);

  EXPECT_THAT(outbox(a_), ElementsAre("create n2 0")) << "not charged";
  EXPECT_EQ(last_error(a_, "n2"), "");
  EXPECT_EQ(last_sync_at(a_), synced_at);
  EXPECT_THAT(requests(), ElementsAre("GET /v1/notes", "POST /v1/notes"));
  // Two requests are already recorded, so a third within 200 ms would be one sent after the run
  // had answered.
  EXPECT_FALSE(service_.wait_for_requests(3, 200ms)) << "no request follows the answer";

  service_.clear_faults();
  // The list brings n1 and the kept entry sends n2. A run still holding the lock would have this
  // one refused.
  EXPECT_EQ(synced(a_), counts(1, 1, 0)) << "the next run starts at once";
}

TEST_F(SyncLimits, ASecondRunIsRefusedWithoutRestoringOrReadingTheSettings) {
  service_.add_fault({"GET", "/v1/notes", Fault::stall(), 1});
  auto first = std::async(std::launch::async, [this] { return sync(a_); });
  // Once its request has stalled, the first run surely holds the lock, so the next call cannot win
  // it by chance.
  ASSERT_TRUE(service_.wait_for_stalls(1, kWait));

  // The count answers while the run waits.
  auto count = std::async(std::launch::async, [this] { return pending_count(a_); });
  ASSERT_EQ(count.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(count.get(), 0);

  // Were the second call to restore the session or read the base, it would fail on these.
  a_.auth = manager();
  ASSERT_TRUE(db::set_metadata(*a_.db, auth::kIdentityKeyName, "no colon").ok());
  setenv("VITE_NOTES_API_BASE_URL", "http://example.com/api", 1);
  EXPECT_EQ(sync(a_).error, std::string(sync::kSyncInProgress));

  // This has to come within the first run's 300 ms, or it would answer a time-out instead of a
  // result with a pull error.
  service_.release_stalls();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  SyncAnswer answered = first.get();
  ASSERT_TRUE(answered.result) << answered.error;
  ASSERT_EQ(answered.result->errors.size(), 1u);
  EXPECT_THAT(answered.result->errors[0], ::testing::StartsWith("Pull failed: "));
}

TEST_F(SyncLimits, OfTwoSimultaneousRunsExactlyOneIsRefused) {
  // 200 ms keeps the winner busy while the other call arrives, yet stays under the 300 ms
  // deadline.
  service_.add_fault({"GET", "/v1/notes", Fault::delay(200ms), FaultRule::kForever});
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto run = [this, start] {
    start.wait();
    return sync(a_);
  };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  go.set_value();
  std::vector<SyncAnswer> answers{first.get(), second.get()};
  const auto refused = std::count_if(answers.begin(), answers.end(), [](const SyncAnswer& answer) {
    return answer.error == sync::kSyncInProgress;
  });
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(service_.journal().size(), 1u) << "one run sent one list request";
}

TEST_F(SyncLimits, ABaseThatWouldSendTheTokenInTheClearIsRefused) {
  create(a_, {{"id", "n1"}, {"type", "text"}, {"title", "T"}, {"content", ""}, {"color", "yellow"}});
  setenv("VITE_NOTES_API_BASE_URL", "http://example.com/api", 1);
  EXPECT_EQ(sync(a_).error, "The notes web API base must be an https address");
  EXPECT_EQ(pending_count(a_), 1) << "the count needs no base";
  setenv("VITE_NOTES_API_BASE_URL", service_.base_url().c_str(), 1);
  // n1 is still pending after the refusal, so this run sends it.
  EXPECT_EQ(synced(a_), counts(0, 1, 0)) << "the lock was given back";
}

TEST_F(SyncLimits, AnUnsetBlankOrPlaceholderBaseIsTheDefault) {
  // Signed out, the run asks for no token and sends nothing, wherever the base points.
  sign_out(a_);
  // The cast lets the list deduce const char* throughout; a bare nullptr has a type of its own and
  // would not compile.
  for (const char* value : {"", "  ", "your-notes-api-url", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) {
      setenv("VITE_NOTES_API_BASE_URL", value, 1);
    } else {
      unsetenv("VITE_NOTES_API_BASE_URL");
    }
    EXPECT_EQ(synced(a_), counts(0, 0, 0, {"Pull failed: No active authentication"}));
  }
}

}  // namespace
}  // namespace vellumark::commands
