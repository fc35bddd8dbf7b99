// Closing the store as the program leaves: notes.db alone then holds every committed change.
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

#include "db/repository.h"
#include "db_fixture.h"

namespace vellumark::db {
namespace {

namespace fs = std::filesystem;

using CloseIfIdle = DbTest;

TEST_F(CloseIfIdle, FoldsTheLogIntoNotesDbSoTheFileAloneHoldsEveryChange) {
  ASSERT_TRUE(upsert_note(db(), make_note("kept")).ok());
  // In SQLite's write-ahead mode a commit goes to this file first. Without this check the test
  // could pass with nothing left to fold in.
  ASSERT_GT(fs::file_size(dir_ / "notes.db-wal"), 0u) << "the change waits in the log";

  EXPECT_TRUE(db().close_if_idle());
  EXPECT_FALSE(fs::exists(dir_ / "notes.db-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "notes.db-shm"));

  // A copy of notes.db alone, as a backup or a move to another machine takes it.
  testing_support::TempDir copy;
  fs::copy_file(dir_ / "notes.db", copy / "notes.db");
  auto reopened = open_database(copy / "notes.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().chain();
  auto note = find_note(*reopened, "kept");
  ASSERT_TRUE(note.ok()) << note.error().message();
  EXPECT_TRUE(note->has_value());

  EXPECT_TRUE(db().close_if_idle()) << "closing again changes nothing";
  EXPECT_THROW(
      {
        try {
          (void)find_note(db(), "kept");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "The database is closed");
          // Thrown again after its text is checked, because EXPECT_THROW must see the exception
          // leave the block.
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(CloseIfIdle, LeavesABusyStoreOpen) {
  std::latch holding(1);
  std::latch release(1);
  // The thread takes the store's lock, reports that it has it, and keeps it until released.
  std::thread operation([&] {
    db().locked([&](Connection&) {
      holding.count_down();
      release.wait();
    });
  });
  // Without this wait the close could run before the lock is taken and succeed.
  holding.wait();
  // The answer must come without waiting for the lock, since the holder is released only on the
  // next line.
  EXPECT_FALSE(db().close_if_idle());
  release.count_down();
  operation.join();

  EXPECT_TRUE(upsert_note(db(), make_note("after")).ok()) << "the store still works";
}

}  // namespace
}  // namespace vellumark::db
