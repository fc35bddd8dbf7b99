/*
 * Exercises db().transaction through the repository functions: an error returned by the callback
 * undoes its writes, while success commits them and hands back its value. Results are read after
 * the transaction has ended, so they show what was really kept.
 */
#include <gtest/gtest.h>

#include "db/repository.h"
#include "db_fixture.h"

namespace vellumark::db {
namespace {

class Transactions : public DbTest {};

TEST_F(Transactions, FailureHalfWayLeavesNothing) {
  Note note = make_note("n");
  auto result = db().transaction(TransactionBehavior::immediate, [&](Connection& c) -> Status {
    VM_TRY(upsert_note(c, note));
    VM_TRY(replace_checklist_items(c, "n", {make_item("i", 0)}));
    // The operation "bogus" is refused, so the failure comes last, after the note and its item
    // were written; both must vanish.
    return enqueue_mutation(c, PendingMutation{"m", "n", "bogus", "{}", 1, 0, std::nullopt, "t", "t", std::nullopt});
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to enqueue mutation");
  EXPECT_TRUE(list_notes(db())->empty());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM checklist_items"), "0");
  EXPECT_EQ(*count_pending_mutations(db()), 0);
}

TEST_F(Transactions, NestedReplaceRollsBackAloneAsASavepoint) {
  auto result = db().transaction(TransactionBehavior::deferred, [&](Connection& c) -> Status {
    VM_TRY(upsert_note(c, make_note("n")));
    VM_TRY(replace_checklist_items(c, "n", {make_item("kept", 0)}));
    // Both new items carry 1, and the replacement fails. The failure is checked here but not
    // returned, so the outer transaction still commits, with "kept" in place.
    EXPECT_FALSE(replace_checklist_items(c, "n", {make_item("a", 1), make_item("b", 1)}).ok());
    return ok_status();
  });
  ASSERT_TRUE(result.ok()) << result.error().chain();
  auto note = find_note(db(), "n");
  ASSERT_TRUE(note.ok() && note->has_value());
  ASSERT_EQ((*note)->checklist_items.size(), 1u);
  EXPECT_EQ((*note)->checklist_items[0].id, "kept");
}

TEST_F(Transactions, CommittedWorkIsVisibleAndResultPassesThrough) {
  Result<int32_t> result = db().transaction(TransactionBehavior::immediate, [&](Connection& c) -> Result<int32_t> {
    VM_TRY(upsert_note(c, make_note("n")));
    // Saving a note through upsert_note queues no mutation, hence the 0 expected below.
    return count_pending_mutations(c);
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(find_note(db(), "n")->has_value());
  EXPECT_EQ(query_text("SELECT 1"), "1") << "the connection is out of its transaction";
}

}  // namespace
}  // namespace vellumark::db
