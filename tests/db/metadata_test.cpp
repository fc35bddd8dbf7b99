/*
 * Checks the small records kept beside the notes: metadata values, accounts whose tokens are still
 * to be removed, and window placements. Each test writes and reads through the repository
 * functions on its own store. Raw SQL is used to plant values and to look at columns directly.
 */
#include <gtest/gtest.h>

#include "db/repository.h"
#include "db_fixture.h"

namespace vellumark::db {
namespace {

class Metadata : public DbTest {};

TEST_F(Metadata, SetReplaceAndDelete) {
  EXPECT_FALSE(get_metadata(db(), "last_sync_at")->has_value());
  ASSERT_TRUE(set_metadata(db(), "last_sync_at", "first").ok());
  // Moves the stamp far into the past, so the next write shows a newer one without the test having
  // to wait.
  exec("UPDATE sync_metadata SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(set_metadata(db(), "last_sync_at", "second").ok());
  EXPECT_EQ(**get_metadata(db(), "last_sync_at"), "second");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM sync_metadata"), "1");
  // The first half holds only if the stamp is already in the form datetime() returns, the second
  // only if replacing the value renewed it.
  EXPECT_EQ(
      query_text("SELECT updated_at = datetime(updated_at) AND updated_at > '2000-01-01 00:00:00' FROM sync_metadata"),
      "1");
  ASSERT_TRUE(delete_metadata(db(), "last_sync_at").ok());
  // Deleting a key that is already gone still succeeds.
  ASSERT_TRUE(delete_metadata(db(), "last_sync_at").ok());
  EXPECT_FALSE(get_metadata(db(), "last_sync_at")->has_value());
}

// A caller whose reading is stale never removes what was written since.
TEST_F(Metadata, DeleteIfRemovesOnlyTheValueGiven) {
  ASSERT_TRUE(set_metadata(db(), "auth_identity_key", "t:two").ok());
  auto delete_if = [&](std::string_view value) {
    return db().locked([&](Connection& c) { return delete_metadata_if(c, "auth_identity_key", value); });
  };
  // The star unwraps the result, and the boolean inside tells whether a row was removed.
  EXPECT_FALSE(*delete_if("t:one"));
  EXPECT_EQ(**get_metadata(db(), "auth_identity_key"), "t:two");
  EXPECT_TRUE(*delete_if("t:two"));
  EXPECT_FALSE(get_metadata(db(), "auth_identity_key")->has_value());
  EXPECT_FALSE(*delete_if("t:two"));
}

TEST_F(Metadata, TokensToRemoveAreRecordedOnce) {
  db().locked([](Connection& c) {
    // "t:b" is recorded twice and out of order, yet the list holds it once and sorted.
    for (const char* account : {"t:b", "t:a", "t:b"}) ASSERT_TRUE(record_tokens_to_remove(c, account).ok());
    ASSERT_TRUE(forget_tokens_to_remove(c, "t:nobody").ok());
  });
  EXPECT_EQ(*list_tokens_to_remove(db()), (std::vector<std::string>{"t:a", "t:b"}));
  db().locked([](Connection& c) { ASSERT_TRUE(forget_tokens_to_remove(c, "t:a").ok()); });
  EXPECT_EQ(*list_tokens_to_remove(db()), std::vector<std::string>{"t:b"});
}

TEST_F(Metadata, PlacementsUpsertAndReadBack) {
  EXPECT_FALSE(get_window_placement(db(), "n")->has_value());
  ASSERT_TRUE(upsert_window_placement(db(), WindowPlacement{"n", 1, 2, 3, 4, false, 2}).ok());
  WindowPlacement second{"n", -1920, -40, 350, 400, true, std::nullopt};
  ASSERT_TRUE(upsert_window_placement(db(), second).ok());
  EXPECT_EQ(**get_window_placement(db(), "n"), second);
  // Joins the row count 1, the flag 1 and the word NULL. Without IFNULL the whole expression would
  // be NULL and read back as empty text.
  EXPECT_EQ(query_text("SELECT COUNT(*) || always_on_top || IFNULL(display_index, 'NULL') FROM window_placements"),
            "11NULL");
}

TEST_F(Metadata, PlacementReadIsStrict) {
  ASSERT_TRUE(upsert_window_placement(db(), WindowPlacement{"n", 1, 2, 3, 4, true, std::nullopt}).ok());
  // This is 2 to the power 32. Cut to 32 bits it would become 0 and pass for a real index, so the
  // read has to fail.
  exec("UPDATE window_placements SET display_index = 4294967296");
  auto read = get_window_placement(db(), "n");
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().message(), testing::HasSubstr("out of range"));
}

}  // namespace
}  // namespace vellumark::db
