// The change commands on storage that fails them: locked by another process, a full disk, a
// read-only notes.db, or the database files deleted under the running store. Each change is
// rejected with the message of its step, with the storage's own text as the cause, and leaves
// nothing written.
#include <filesystem>
#include <functional>

#include "command_fixture.h"
#include "commands/windows.h"
#include "support/fault_vfs.h"

namespace vellumark::commands {
namespace {

using testing_support::FaultVfs;

// One change as the test runs it. The message is what the returned error must say itself; the
// storage's text is expected one level below, as its cause.
struct Command {
  const char* name;
  const char* message;
  std::function<Status(CommandTest&)> run;
  VELLUMARK_PRINT_AS_NAME(Command)
};

struct Fault {
  const char* name;
  // Brings the fault about once the store holds note "n"; what it returns ends the fault.
  std::function<std::function<void()>(CommandTest&)> start;
  // The cause under the command's message.
  const char* cause;
  VELLUMARK_PRINT_AS_NAME(Fault)
};

// Drops the note of a successful answer and keeps the error, so that commands answering with a
// note fit the same signature as those answering with a status.
Status status_of(const Result<NoteResponse>& result) { return result.ok() ? ok_status() : Status(result.error()); }

const Command kCommands[] = {
    {"Create", "Failed to upsert note",
     [](CommandTest& t) {
       // The id differs from the "n" that the test creates first, so the test can look for a note
       // that should not exist.
       return status_of(t.create(R"({"id":"fresh","type":"checklist","title":"New","content":"","color":"sand",
             "checklistItems":[{"id":"f1","text":"x","completed":false,"position":0}]})"));
     }},
    {"Update", "Failed to upsert note",
     [](CommandTest& t) {
       // Title and checklist both change, so a partly written update would differ from the note
       // read before.
       return status_of(t.update(R"({"id":"n","version":1,"title":"Changed",
             "checklistItems":[{"id":"i2","text":"y","completed":true,"position":0}]})"));
     }},
    {"Delete", "Failed to delete note", [](CommandTest& t) { return t.remove("n"); }},
    {"SavePlacement", "Failed to upsert window placement",
     [](CommandTest& t) {
       return save_window_position(t.runtime_, t.db(), WindowPositionUpdate{"n", 10, 20, 300, 400});
     }},
};

const Fault kFaults[] = {
    {"LockedByAnotherProcess",
     [](CommandTest& t) -> std::function<void()> {
       sqlite3* other = nullptr;
       EXPECT_EQ(sqlite3_open((t.dir_ / "notes.db").c_str(), &other), SQLITE_OK);
       // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until a later
       // statement needed it.
       EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
       // The lock is held throughout, so a short wait changes nothing but the test's length.
       t.db().locked([](db::Connection& c) { sqlite3_busy_timeout(c.handle(), 10); });
       // The closure holds the second connection, so the lock and the handle last until the test
       // calls it.
       return [other] {
         sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
         sqlite3_close(other);
       };
     },
     "database is locked"},
    {"DiskFull",
     [](CommandTest&) -> std::function<void()> {
       FaultVfs::install().set_disk_full(true);
       return [] { FaultVfs::install().set_disk_full(false); };
     },
     "database or disk is full"},
    {"ReadOnlyDatabaseFile",
     [](CommandTest& t) -> std::function<void()> {
       // The store is closed before the switch is set and opened again under it. The reopened
       // store stays in place after the switch is cleared, and the final reads go through it.
       t.db_.reset();
       FaultVfs::install().set_read_only_opens(true);
       auto reopened = db::open_database(t.dir_ / "notes.db");
       EXPECT_TRUE(reopened.ok()) << reopened.error().chain();
       t.db_.emplace(std::move(reopened).value());
       return [] { FaultVfs::install().set_read_only_opens(false); };
     },
     "attempt to write a readonly database"},
    {"DatabaseFileDeleted",
     [](CommandTest& t) -> std::function<void()> {
       EXPECT_TRUE(std::filesystem::remove(t.dir_ / "notes.db"));
       // Nothing is put back: the later reads depend on the connection that still has the removed
       // file open.
       return [] {};
     },
     "the database file has been deleted or moved"},
    {"WriteAheadLogDeleted",
     [](CommandTest& t) -> std::function<void()> {
       EXPECT_TRUE(std::filesystem::remove(t.dir_ / "notes.db-wal"));
       return [] {};
     },
     "the database's write-ahead log has been deleted or moved"},
    {"DataFolderDeleted",
     [](CommandTest& t) -> std::function<void()> {
       // The count of removed entries must be above zero, which shows that the folder was there.
       // The log goes with it, yet the expected cause names the database file.
       EXPECT_GT(std::filesystem::remove_all(t.dir_.path()), 0u);
       return [] {};
     },
     "the database file has been deleted or moved"},
};

class StoreFault : public CommandTest, public testing::WithParamInterface<std::tuple<Fault, Command>> {
 protected:
  void SetUp() override {
    // Comes before the base set-up, because a SQLite connection keeps the VFS it was opened with.
    FaultVfs::install();
    CommandTest::SetUp();
  }
};

TEST_P(StoreFault, RejectsTheChangeWithItsStepsMessageAndWritesNothing) {
  const auto& [fault, command] = GetParam();
  ASSERT_TRUE(create(R"({"id":"n","type":"checklist","title":"T","content":"","color":"sand",
                         "checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})")
                  .ok());
  // The first star opens the result and the second the optional inside it, which is empty for an
  // unknown id.
  const NoteResponse before = **fetch_note_response(runtime_, db(), "n");
  const auto outbox_before = outbox();

  const std::function<void()> end_fault = fault.start(*this);
  const Status failed = command.run(*this);
  // Ended before the first assertion on the outcome, since a failing ASSERT returns at once and
  // would leave the fault in force.
  end_fault();

  ASSERT_FALSE(failed.ok()) << "the change was reported saved";
  EXPECT_EQ(failed.error().message(), command.message);
  // Must stop the test when there is no cause, because the next line dereferences it.
  ASSERT_NE(failed.error().cause(), nullptr) << failed.error().chain();
  EXPECT_EQ(failed.error().cause()->message(), fault.cause);

  auto note = fetch_note_response(runtime_, db(), "n");
  ASSERT_TRUE(note.ok()) << note.error().chain();
  EXPECT_EQ(*note, before);
  // Checked for each command, though Create is the one that uses this id and SavePlacement the one
  // that stores a placement.
  EXPECT_FALSE(fetch_note_response(runtime_, db(), "fresh")->has_value());
  EXPECT_EQ(outbox(), outbox_before);
  EXPECT_FALSE(db::get_window_placement(db(), "n")->has_value());
}

// Six faults with four commands give 24 tests, each on a store of its own.
INSTANTIATE_TEST_SUITE_P(Changes, StoreFault,
                         testing::Combine(testing::ValuesIn(kFaults), testing::ValuesIn(kCommands)),
                         [](const testing::TestParamInfo<std::tuple<Fault, Command>>& row) {
                           // Gives names such as DiskFull_Create. GoogleTest wants them unique and
                           // made of letters, digits and underscores, which binds the names in
                           // both tables.
                           return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

}  // namespace
}  // namespace vellumark::commands
