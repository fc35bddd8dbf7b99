#include <gtest/gtest.h>

#include "db/repository.h"
#include "db_fixture.h"
#include "support/case_name.h"

namespace vellumark::db {
namespace {

class Outbox : public DbTest {
 protected:
  // Now shifted by an SQLite modifier ("-2 minutes"), as RFC 3339 text with the given offset form.
  std::string at(const std::string& modifier, const std::string& format = "%Y-%m-%dT%H:%M:%S+00:00") {
    return query_text("SELECT strftime('" + format + "', 'now', '" + modifier + "')");
  }

  Status enqueue(const std::string& id, const std::string& created_at, const std::string& next_attempt_at,
                 const std::string& operation = "update") {
    return enqueue_mutation(db(), PendingMutation{id, "note", operation, "{\"version\":1}", 3, 0, std::nullopt,
                                                  created_at, next_attempt_at});
  }

  std::vector<std::string> due_ids() {
    auto due = list_due_mutations(db());
    EXPECT_TRUE(due.ok());
    std::vector<std::string> ids;
    for (const auto& mutation : *due) ids.push_back(mutation.id);
    return ids;
  }
};

TEST_F(Outbox, EmptyOutbox) {
  EXPECT_TRUE(list_due_mutations(db())->empty());
  EXPECT_EQ(*count_pending_mutations(db()), 0);
  EXPECT_FALSE(*count_note_mutations(db(), "note"));
}

TEST_F(Outbox, DueEntriesByTheirNextAttemptTime) {
  ASSERT_TRUE(enqueue("queued-now", at("+0 seconds"), at("+0 seconds")).ok());
  ASSERT_TRUE(enqueue("past-with-fraction", "a", at("-2 minutes", "%Y-%m-%dT%H:%M:%f+00:00")).ok());
  ASSERT_TRUE(enqueue("future", "b", at("+2 minutes")).ok());
  // 10:00+02:00 is 08:00 UTC: two minutes ahead written with an offset, so it is not due yet.
  ASSERT_TRUE(enqueue("future-offset", "c", at("+122 minutes", "%Y-%m-%dT%H:%M:%S+02:00")).ok());
  ASSERT_TRUE(enqueue("past-offset", "d", at("+118 minutes", "%Y-%m-%dT%H:%M:%S+02:00")).ok());
  ASSERT_TRUE(enqueue("not-a-time", "e", "soon").ok());
  // Listed by created_at text: "2026-..." sorts before "a" and "d".
  EXPECT_EQ(due_ids(), (std::vector<std::string>{"queued-now", "past-with-fraction", "past-offset"}));
  EXPECT_EQ(*count_pending_mutations(db()), 6);
}

TEST_F(Outbox, AtMostTenOldestFirst) {
  for (int i = 11; i >= 0; --i) {
    ASSERT_TRUE(enqueue("m" + std::to_string(i),
                        "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i), at("-1 minutes"))
                    .ok());
  }
  EXPECT_EQ(due_ids(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}));
}

TEST_F(Outbox, EnqueueRefusesDuplicatesAndUnknownOperations) {
  ASSERT_TRUE(enqueue("m", "a", "a").ok());
  for (Status refused : {enqueue("m", "a", "a"), enqueue("other", "a", "a", "upsert")}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to enqueue mutation");
  }
  EXPECT_EQ(*count_pending_mutations(db()), 1);
}

TEST_F(Outbox, RescheduleAndDequeue) {
  ASSERT_TRUE(enqueue("m", "2026-01-01T00:00:00+00:00", at("-1 minutes")).ok());
  ASSERT_TRUE(enqueue("n", "2026-01-01T00:00:01+00:00", at("-1 minutes")).ok());
  EXPECT_TRUE(*count_note_mutations(db(), "note"));
  ASSERT_TRUE(update_mutation_retry(db(), "m", 2, "HTTP 500", at("+5 minutes")).ok());
  ASSERT_TRUE(update_mutation_retry(db(), "unknown", 1, "x", "y").ok());
  EXPECT_EQ(due_ids(), std::vector<std::string>{"n"});
  EXPECT_EQ(query_text("SELECT retry_count || ' ' || last_error FROM pending_mutations WHERE id = 'm'"), "2 HTTP 500");
  ASSERT_TRUE(dequeue_mutation(db(), "n").ok());
  ASSERT_TRUE(dequeue_mutation(db(), "unknown").ok());
  EXPECT_EQ(*count_pending_mutations(db()), 1);
}

TEST_F(Outbox, ReadsEveryColumnBack) {
  PendingMutation mutation{
      "m", "note", "delete", "{}", -7, 4, "boom", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00.123+00:00"};
  ASSERT_TRUE(enqueue_mutation(db(), mutation).ok());
  auto due = list_due_mutations(db());
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(*due, std::vector<PendingMutation>{mutation});
}

}  // namespace
}  // namespace vellumark::db
