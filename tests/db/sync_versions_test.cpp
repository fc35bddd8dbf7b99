/*
 * Checks the stored sync versions and the test for unsynced local work against the fixture's
 * database. Records go in through set_sync_version and are read back through the repository calls,
 * with raw SQL where a table must be seen or filled directly. Triggers force the write failures,
 * so the error text can be compared whole.
 */
#include <gtest/gtest.h>

#include "db/repository.h"
#include "db_fixture.h"

namespace vellumark::db {
namespace {

class SyncVersions : public DbTest {};

TEST_F(SyncVersions, SetReplacesTheWholeRecordAndRemoveDropsIt) {
  const std::string life = "2026-01-01T00:00:00+00:00";
  EXPECT_EQ(*get_sync_version(db(), "a"), std::nullopt);
  ASSERT_TRUE(set_sync_version(db(), SyncVersion{"b", 7, std::nullopt, life}).ok());
  ASSERT_TRUE(set_sync_version(db(), SyncVersion{"a", 3, 2, life}).ok());
  EXPECT_EQ(*get_sync_version(db(), "a"), (SyncVersion{"a", 3, 2, life}));

  // The empty last field must erase the time stored with version 3, just as nullopt erases the 2:
  // nothing of the old record is merged in.
  ASSERT_TRUE(set_sync_version(db(), SyncVersion{"a", 4, std::nullopt, {}}).ok());
  EXPECT_EQ(*list_sync_versions(db()),
            (std::vector<SyncVersion>{{"a", 4, std::nullopt, {}}, {"b", 7, std::nullopt, life}}));

  // Gives "a" a creation time again. Without it the sync_created_times check below would hold even
  // if removal left that table alone.
  ASSERT_TRUE(set_sync_version(db(), SyncVersion{"a", 5, std::nullopt, life}).ok());
  ASSERT_TRUE(remove_sync_version(db(), "a").ok());
  ASSERT_TRUE(remove_sync_version(db(), "unknown").ok());
  EXPECT_EQ(*list_sync_versions(db()), (std::vector<SyncVersion>{{"b", 7, std::nullopt, life}}));
  EXPECT_EQ(query_text("SELECT group_concat(note_id) FROM sync_created_times"), "b") << "the creation time went with it";
}

TEST_F(SyncVersions, WriteFailuresCarryTheirMessage) {
  exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON sync_versions BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON sync_versions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Status set = set_sync_version(db(), SyncVersion{"a", 1, std::nullopt, {}});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().chain(), "Failed to set sync version: refused");
  // The row goes in by plain SQL because a row-level delete trigger fires only when a row matches;
  // deleting a missing "a" would succeed.
  exec("DROP TRIGGER refuse_insert; INSERT INTO sync_versions VALUES ('a', 1, NULL)");
  Status removed = remove_sync_version(db(), "a");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().chain(), "Failed to delete sync version: refused");
}

TEST_F(SyncVersions, LocalChangesArePendingNotesOrQueuedEntries) {
  Note synced = make_note("synced");
  synced.sync_state = "synced";
  ASSERT_TRUE(upsert_note(db(), synced).ok());
  ASSERT_TRUE(upsert_note(db(), make_note("pending")).ok());
  Note errored = make_note("errored-with-entry");
  errored.sync_state = "error";
  ASSERT_TRUE(upsert_note(db(), errored).ok());
  // Only the first id has a note row, and its state is "error"; the second exists in the queue
  // alone.
  for (const char* note_id : {"errored-with-entry", "deleted-here"}) {
    ASSERT_TRUE(
        enqueue_mutation(db(), PendingMutation{std::string("m-") + note_id, note_id, "delete", "{}", 1, 0, std::nullopt,
                                               "2026-01-01T00:00:00+00:00", "parked", std::nullopt})
            .ok());
  }

  EXPECT_FALSE(*has_local_changes(db(), "synced"));
  EXPECT_FALSE(*has_local_changes(db(), "unknown"));
  EXPECT_TRUE(*has_local_changes(db(), "pending"));
  EXPECT_TRUE(*has_local_changes(db(), "errored-with-entry"));
  EXPECT_TRUE(*has_local_changes(db(), "deleted-here")) << "an entry counts without a note row";
}

}  // namespace
}  // namespace vellumark::db
