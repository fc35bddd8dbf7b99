/*
 * Checks that a Call gives its callback one answer however it ends: resolved, rejected, dropped,
 * assigned over or answered on another thread. The tests build their calls through Answers, whose
 * callback appends to a list, and then compare the whole list, so a missing, extra or reordered
 * answer fails the test.
 */
#include "platform/call.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The callback captures this, so an Answers must outlive the calls it made. The tests declare it
// first, and a call that ends with its scope can still record its rejection.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> received;

  Call make(std::string name) {
    return Call(std::move(name), "{}", "main", [this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      received.emplace_back(ok, std::move(text));
    });
  }
};

TEST(Call, FirstAnswerCountsLaterOnesDropped) {
  Answers answers;
  Call call = answers.make("get_note");
  call.resolve("{\"id\":\"a\"}");
  call.reject("late");
  call.resolve("null");
  EXPECT_FALSE(call.pending());
  EXPECT_EQ(answers.received, (std::vector<std::pair<bool, std::string>>{{true, "{\"id\":\"a\"}"}}));
}

TEST(Call, DroppedUnansweredRejectsItselfOnce) {
  Answers answers;
  {
    Call call = answers.make("trigger_sync");
    Call moved = std::move(call);  // the moved-from call owes no answer
    EXPECT_FALSE(call.pending());  // NOLINT(bugprone-use-after-move): checking exactly that
    EXPECT_TRUE(moved.pending());
  }
  EXPECT_EQ(answers.received,
            (std::vector<std::pair<bool, std::string>>{{false, "Command trigger_sync ended without an answer"}}));
}

TEST(Call, AssigningOverAPendingCallRejectsIt) {
  Answers answers;
  Call first = answers.make("first");
  // The rejection of the old call is recorded during this assignment, ahead of the later answer
  // "1".
  first = answers.make("second");
  first.resolve("1");
  EXPECT_EQ(answers.received,
            (std::vector<std::pair<bool, std::string>>{{false, "Command first ended without an answer"}, {true, "1"}}));
}

TEST(Call, AnsweredFromAnotherThread) {
  Answers answers;
  Call call = answers.make("create_note");
  EXPECT_EQ(call.name(), "create_note");
  EXPECT_EQ(call.window_label(), "main");
  std::thread worker([call = std::move(call)]() mutable { call.reject("Failed to upsert note"); });
  // After the join the worker's entry is complete, so the list can be read without the mutex.
  worker.join();
  EXPECT_EQ(answers.received, (std::vector<std::pair<bool, std::string>>{{false, "Failed to upsert note"}}));
}

}  // namespace
}  // namespace platform
