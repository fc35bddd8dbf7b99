/*
 * Opens database files in many starting states through open_database and checks the schema, rows
 * and log messages that the open leaves behind. Older files are made backwards: a file is first
 * opened at the current schema, then raw SQL drops or renames tables and deletes rows of
 * schema_migrations, so the next open has those migrations to run again. The same ageing
 * statements feed a plain upgrade, an upgrade killed midway in a forked child, and two processes
 * opening one file at the same moment. Further cases cover opens that must fail and inserts that
 * must be refused. A new migration changes the version lists, the table list and the ageing
 * statements together.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "db/database.h"
#include "db/repository.h"
#include "db_fixture.h"
#include "log/testing.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vellumark::db {
namespace {

using log::Level;
using testing_support::TempDir;
namespace target = log::target;

// Joins the first column of the rows with commas, so a whole result compares as one string: rows
// 1, 2 and 3 give "1,2,3". A NULL column becomes the text NULL. A statement that cannot be
// prepared gives an empty string, as does one without rows.
std::string query(const Database& db, const char* sql) {
  return db.locked([&](Connection& c) {
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(c.handle(), sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        if (!value.empty()) value += ",";
        // SQLite owns this text and drops it at the next step or at finalize, so it is copied into
        // value at once.
        const unsigned char* text = sqlite3_column_text(statement, 0);
        value += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
    }
    // Finalizing a null statement does nothing, so this line serves the failed prepare as well.
    sqlite3_finalize(statement);
    return value;
  });
}

// Runs one or more statements separated by semicolons, which is why a single string can hold a
// whole downgrade; sqlite3_exec stops at the first one that fails. ASSERT_EQ returns from the
// lambda only: a failure marks the test as failed, but the caller goes on.
void exec_raw(const Database& db, const char* sql) {
  db.locked(
      [&](Connection& c) { ASSERT_EQ(sqlite3_exec(c.handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; });
}

// One case of the upgrade test: how the file is made old, and which migrations the next open must
// run, in order. An empty list means that the open must log no migration at all.
struct StartingState {
  // The test compares this text to pick extra checks for some cases, so a renamed case needs the
  // same change there.
  const char* name;
  // Prepares the file at the path (opened once and changed), or leaves nothing there.
  std::function<void(const Database&)> prepare;
  std::vector<std::string> applied;  // "Applying migration {}" events of the open under test
  VELLUMARK_PRINT_AS_NAME(StartingState)
};

// A file as the version before the write stamps left it: the statements that make it so.
#define VELLUMARK_AS_BEFORE_WRITE_STAMPS                                                  \
  "DELETE FROM schema_migrations WHERE version >= 7; DROP TABLE mutation_accounts;"       \
  "DROP TABLE tokens_to_remove; DROP TABLE mutation_bases;"                               \
  "DROP TABLE note_write_sequence;"                                                       \
  "ALTER TABLE notes DROP COLUMN write_stamp;"                                            \
  "CREATE TABLE note_overwrites (note_id TEXT PRIMARY KEY, overwrites INTEGER NOT NULL);" \
  "ALTER TABLE sync_created_times RENAME TO sync_note_lives;"

// The macro is for places where more SQL follows as an adjacent literal, this constant for those
// that build a std::string. The text ends in a semicolon, so further statements can be appended
// directly.
constexpr const char* kAsBeforeWriteStamps = VELLUMARK_AS_BEFORE_WRITE_STAMPS;

// A file as the version with window marks left it, before its marks: the statements that make it so.
constexpr const char* kAsWindowMarksLeftIt = VELLUMARK_AS_BEFORE_WRITE_STAMPS
    "DELETE FROM schema_migrations WHERE version >= 5; DROP TABLE note_overwrites; DROP TABLE sync_note_lives;"
    "CREATE TABLE window_marks (note_id TEXT PRIMARY KEY);";

// The rows deleted from schema_migrations decide the expected list: with versions 7 and up gone,
// migrations 7, 8 and 9 must run. The Killed cases leave tables that do not match the recorded
// versions, so a migration meets tables that are already there or already gone and must still
// succeed.
const StartingState kStartingStates[] = {
    {"NoFolderYet",
     nullptr,
     {"Applying migration 1", "Applying migration 2", "Applying migration 3", "Applying migration 4",
      "Applying migration 5", "Applying migration 6", "Applying migration 7", "Applying migration 8",
      "Applying migration 9"}},
    {"SecondOpenRunsNothing", [](const Database&) {}, {}},
    {"WrittenByTheVersionBeforeTheWriteStamps",
     [](const Database& db) {
       // The row makes the upgrade meet note_overwrites with content in it; the final table list
       // has no such table, so it must go all the same.
       exec_raw(db, (std::string(kAsBeforeWriteStamps) + "INSERT INTO note_overwrites VALUES ('kept', 2)").c_str());
     },
     {"Applying migration 7", "Applying migration 8", "Applying migration 9"}},
    {"OnlyVersionOneRecorded",
     [](const Database& db) {
       // A different index under the outbox index's name shows that migration 2 really replaces it.
       exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS
                "DELETE FROM schema_migrations WHERE version >= 2;"
                "DROP INDEX idx_pending_mutations_next_attempt;"
                "CREATE INDEX idx_pending_mutations_next_attempt ON pending_mutations(note_id);");
     },
     {"Applying migration 2", "Applying migration 3", "Applying migration 4", "Applying migration 5",
      "Applying migration 6", "Applying migration 7", "Applying migration 8", "Applying migration 9"}},
    {"TablesWithoutMigrationTable",
     [](const Database& db) { exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS "DROP TABLE schema_migrations"); },
     {"Applying migration 1", "Applying migration 2", "Applying migration 3", "Applying migration 4",
      "Applying migration 5", "Applying migration 6", "Applying migration 7", "Applying migration 8",
      "Applying migration 9"}},
    {"WrittenByTheVersionBeforeTheWindowMarks",
     [](const Database& db) {
       // Version 4 counts as not run here, and no window_marks table is made, unlike in the next
       // case. The run therefore starts one migration earlier.
       exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS
                "DELETE FROM schema_migrations WHERE version >= 4; DROP TABLE note_overwrites;"
                "DROP TABLE sync_note_lives");
     },
     {"Applying migration 4", "Applying migration 5", "Applying migration 6", "Applying migration 7",
      "Applying migration 8", "Applying migration 9"}},
    // The file as the version with window marks left it, marks in it: they go.
    {"WrittenByTheVersionWithWindowMarks",
     [](const Database& db) {
       // The marks table holds a row, so its removal is tested on a table in use.
       exec_raw(db, (std::string(kAsWindowMarksLeftIt) + "INSERT INTO window_marks VALUES ('kept')").c_str());
     },
     {"Applying migration 5", "Applying migration 6", "Applying migration 7", "Applying migration 8",
      "Applying migration 9"}},
    // Earlier versions ran migrations without a transaction: a program of theirs killed during the
    // upgrade left the file as it stood after any one of its statements.
    {"KilledAfterTheMarksWentBeforeTheCounts",
     [](const Database& db) {
       // Version 4 stays recorded although window_marks is absent, and note_overwrites is absent
       // too. The upgrade from 4 has to work with neither of them.
       exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS
                "DELETE FROM schema_migrations WHERE version >= 5; DROP TABLE note_overwrites;"
                "DROP TABLE sync_note_lives");
     },
     {"Applying migration 5", "Applying migration 6", "Applying migration 7", "Applying migration 8",
      "Applying migration 9"}},
    {"KilledBeforeTheUpgradeWasRecorded",
     [](const Database& db) {
       // Here note_overwrites is already in place with a row while version 5 is not recorded, so
       // the upgrade comes upon its own earlier work.
       exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS
                "DELETE FROM schema_migrations WHERE version >= 5; DROP TABLE sync_note_lives;"
                "INSERT INTO note_overwrites VALUES ('kept', 2)");
     },
     {"Applying migration 5", "Applying migration 6", "Applying migration 7", "Applying migration 8",
      "Applying migration 9"}},
    // Versions seen before creation times were kept: their records read with none.
    {"WrittenByTheVersionBeforeTheCreationTimes",
     [](const Database& db) {
       // The shared statements have already deleted versions 7 and up, so deleting 6 leaves 5 as
       // the newest. The sync_versions row has no creation time beside it, and the test expects to
       // read it back with server version 3 and no time.
       exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS
                "DELETE FROM schema_migrations WHERE version = 6; DROP TABLE sync_note_lives;"
                "INSERT INTO sync_versions VALUES ('kept', 3, NULL)");
     },
     {"Applying migration 6", "Applying migration 7", "Applying migration 8", "Applying migration 9"}},
    {"KilledBeforeTheCreationTimesWereRecorded",
     [](const Database& db) {
       // Here sync_note_lives survives with a time for the note. That time must come through the
       // change of name to sync_created_times and be found with the version record.
       exec_raw(db, VELLUMARK_AS_BEFORE_WRITE_STAMPS
                "DELETE FROM schema_migrations WHERE version = 6; INSERT INTO sync_versions VALUES ('kept', 3, NULL);"
                "INSERT INTO sync_note_lives VALUES ('kept', '2026-01-01T00:00:00Z')");
     },
     {"Applying migration 6", "Applying migration 7", "Applying migration 8", "Applying migration 9"}},
    // Entries queued before each had its account belong to the account the store was bound to.
    {"WrittenByTheVersionBeforeTheAccounts",
     [](const Database& db) {
       // The two metadata rows name different accounts: sync_account is tid:one, auth_identity_key
       // is tid:two. Both entries must go to tid:one, so the binding decides and not the identity.
       exec_raw(db,
                "DELETE FROM schema_migrations WHERE version >= 8; DROP TABLE mutation_accounts; DROP TABLE "
                "tokens_to_remove; DROP TABLE mutation_bases;"
                "INSERT INTO pending_mutations VALUES ('m1', 'kept', 'update', '{}', 1, 0, NULL, 't', 't');"
                "INSERT INTO pending_mutations VALUES ('m2', 'kept', 'update', '{}', 1, 0, NULL, 't', 't');"
                "INSERT INTO sync_metadata (key, value) VALUES ('sync_account', 'tid:one');"
                "INSERT INTO sync_metadata (key, value) VALUES ('auth_identity_key', 'tid:two')");
     },
     {"Applying migration 8", "Applying migration 9"}},
    // Without a binding, they belong to the first account that syncs them.
    {"WrittenByTheVersionBeforeTheAccountsNeverSynced",
     [](const Database& db) {
       // With auth_identity_key alone and no sync_account, the upgrade must not hand the entry to
       // tid:two. It has to stay without an owner.
       exec_raw(db,
                "DELETE FROM schema_migrations WHERE version >= 8; DROP TABLE mutation_accounts; DROP TABLE "
                "tokens_to_remove; DROP TABLE mutation_bases;"
                "INSERT INTO pending_mutations VALUES ('m1', 'kept', 'update', '{}', 1, 0, NULL, 't', 't');"
                "INSERT INTO sync_metadata (key, value) VALUES ('auth_identity_key', 'tid:two')");
     },
     {"Applying migration 8", "Applying migration 9"}},
    {"KilledBeforeTheAccountsWereRecorded",
     [](const Database& db) {
       // mutation_accounts is kept with a row for m1 and none for m2. Migration 8 must add the
       // missing owner and not stumble over the one already written.
       exec_raw(db,
                "DELETE FROM schema_migrations WHERE version >= 8; DROP TABLE tokens_to_remove;"
                "DROP TABLE mutation_bases;"
                "INSERT INTO pending_mutations VALUES ('m1', 'kept', 'update', '{}', 1, 0, NULL, 't', 't');"
                "INSERT INTO pending_mutations VALUES ('m2', 'kept', 'update', '{}', 1, 0, NULL, 't', 't');"
                "INSERT INTO mutation_accounts VALUES ('m1', 'tid:one');"
                "INSERT INTO sync_metadata (key, value) VALUES ('sync_account', 'tid:one')");
     },
     {"Applying migration 8", "Applying migration 9"}},
    {"WrittenByTheVersionBeforeTheTokensToRemove",
     [](const Database& db) {
       // mutation_accounts stays and version 8 stays recorded, so migration 9 alone runs and
       // brings back both dropped tables.
       exec_raw(db,
                "DELETE FROM schema_migrations WHERE version = 9; DROP TABLE tokens_to_remove;"
                "DROP TABLE mutation_bases;");
     },
     {"Applying migration 9"}},
    {"NewerVersionRecorded",
     [](const Database& db) { exec_raw(db, "INSERT INTO schema_migrations (version) VALUES (10)"); },
     {}},
};

class OpenFrom : public testing::TestWithParam<StartingState> {};

// Opens a file, ages it, and opens it again; the second open is the one under test. A case with a
// null prepare skips the first part, so its only open starts from nothing.
TEST_P(OpenFrom, BringsTheSchemaUpToDate) {
  const StartingState& state = GetParam();
  TempDir dir;
  // Neither folder exists in the new temporary directory, so the first open on this path has to
  // create both levels.
  const auto path = dir / "data" / "com.zonvia.vellumark" / "notes.db";
  if (state.prepare) {
    // The handle lives in this block only, so it is destroyed before the open under test begins.
    auto first = open_database(path);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    ASSERT_TRUE(upsert_note(*first, DbTest::make_note("kept")).ok());
    state.prepare(*first);
  }

  // Capturing starts here so that the messages of the first open, which runs every migration, are
  // not counted.
  log::ScopedCapture capture;
  auto opened = open_database(path);
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  const Database& db = *opened;

  // Each migration logs two info messages, so three migrations give six. The loop below keeps the
  // ones that start with "Applying" and compares their order.
  EXPECT_EQ(capture.messages(Level::info, target::kMigrations).size(), state.applied.size() * 2);
  std::vector<std::string> applying;
  for (const auto& message : capture.messages(Level::info, target::kMigrations)) {
    if (message.starts_with("Applying")) applying.push_back(message);
  }
  EXPECT_EQ(applying, state.applied);
  EXPECT_TRUE(capture.messages(Level::warn, target::kDb).empty());

  EXPECT_EQ(query(db, "PRAGMA journal_mode"), "wal");
  // SQLite keeps foreign_keys per connection and not in the file, so each open has to switch it
  // on; the WAL mode above is stored in the file.
  EXPECT_EQ(query(db, "PRAGMA foreign_keys"), "1");
  // A prefix is matched because NewerVersionRecorded also has version 10, which gives
  // "1,2,3,4,5,6,7,8,9,10" and must be left alone.
  EXPECT_THAT(query(db, "SELECT version FROM schema_migrations ORDER BY version"),
              testing::StartsWith("1,2,3,4,5,6,7,8,9"));
  // sqlite_master keeps the text of the CREATE statement, so an index of the right name on the
  // wrong column, as OnlyVersionOneRecorded leaves it, would show here.
  EXPECT_EQ(query(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_pending_mutations_next_attempt'"),
            "CREATE INDEX idx_pending_mutations_next_attempt ON pending_mutations(next_attempt_at)");
  // The list is complete on purpose: a table left over from an older schema fails it just as a
  // missing one does.
  EXPECT_EQ(query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "checklist_items,mutation_accounts,mutation_bases,note_write_sequence,notes,pending_mutations,schema_migrations,"
            "settings,sync_created_times,sync_metadata,sync_versions,tokens_to_remove,window_placements");
  EXPECT_EQ(query(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_pending_mutations_created_at'"),
            "CREATE INDEX idx_pending_mutations_created_at ON pending_mutations(created_at)");
  // An index whose text has a WHERE clause is a partial index; the finished schema has four.
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql LIKE '%WHERE%'"), "4");
  if (state.prepare) {
    EXPECT_EQ(query(db, "SELECT id FROM notes"), "kept");
  }
  if (state.prepare) {
    // upsert_note alone does not raise the stamp, so states that never lost the column, such as
    // SecondOpenRunsNothing, read 0 here as well.
    EXPECT_EQ(query(db, "SELECT write_stamp FROM notes"), "0") << "a note written before stamps were kept";
    // The first stamp taken in the file must be 1, which shows that stamping works after the
    // upgrade and starts from the beginning.
    ASSERT_TRUE(db.locked([](Connection& c) { return stamp_note_write(c, "kept"); }).ok());
    EXPECT_EQ(query(db, "SELECT write_stamp FROM notes"), "1");
  }
  // A string_view makes == compare the text; on two char pointers it would compare addresses.
  const std::string_view name = state.name;
  if (name == "WrittenByTheVersionBeforeTheCreationTimes" || name == "KilledBeforeTheCreationTimesWereRecorded") {
    auto record = get_sync_version(db, "kept");
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->server_version, 3);
    // The check works in both directions: the time must be present in the one case and absent in
    // the other.
    EXPECT_EQ((*record)->server_created_at.has_value(), name == "KilledBeforeTheCreationTimesWereRecorded");
  }
  if (name == "WrittenByTheVersionBeforeTheAccounts" || name == "KilledBeforeTheAccountsWereRecorded") {
    // The count takes in entries without an owner too, so 2 for tid:one would also fit two unowned
    // entries. The 0 for tid:two below rules that out.
    EXPECT_EQ(*count_mutations_waiting_for(db, "tid:one"), 2) << "both belong to the account the store was bound to";
    EXPECT_EQ(*count_mutations_waiting_for(db, "tid:two"), 0);
  }
  if (name == "WrittenByTheVersionBeforeTheAccountsNeverSynced") {
    // An unowned entry waits for whichever account asks but can be sent by none, hence 1 here and
    // 0 on the next line.
    EXPECT_EQ(*count_mutations_waiting_for(db, "tid:two"), 1);
    EXPECT_EQ(*count_sendable_mutations(db, "tid:two"), 0) << "it belongs to nobody yet";
  }
}

INSTANTIATE_TEST_SUITE_P(States, OpenFrom, testing::ValuesIn(kStartingStates), testing_support::CaseName());

// A program killed while it upgrades a file written by an earlier version: the process ends at once
// (as kill -9 or a power cut would end it) when its upgrade reaches the step, and the next start
// upgrades the file whole, each migration once.
struct KillPoint {
  const char* name;
  std::string earlier;  // the statements that make the file as the earlier version left it
  // Given as an SQLite authorizer action code; it has to match together with the table below.
  int action;           // the statement the upgrade is about to run when it is killed
  const char* table;
  VELLUMARK_PRINT_AS_NAME(KillPoint)
};

// An insert into schema_migrations matches at the first record the upgrade tries to write: that of
// migration 5 for a file left at 4, that of migration 7 for a file left at 6.
const KillPoint kKillPoints[] = {
    {"AfterTheMarksWentBeforeTheCounts", std::string(kAsWindowMarksLeftIt) + "INSERT INTO window_marks VALUES ('kept')",
     SQLITE_CREATE_TABLE, "note_overwrites"},
    {"AfterTheCountsBeforeTheRecord", std::string(kAsWindowMarksLeftIt) + "INSERT INTO window_marks VALUES ('kept')",
     SQLITE_INSERT, "schema_migrations"},
    // The write stamps add a column and rename a table, which cannot be done twice: killed before
    // their record, the file must be left without them.
    {"AfterTheWriteStampsBeforeTheirRecord",
     std::string(kAsBeforeWriteStamps) + "INSERT INTO note_overwrites VALUES ('kept', 2)", SQLITE_INSERT,
     "schema_migrations"},
};

// Set in the forked child alone, and before its connection opens, because the callback reads
// through it without a check.
const KillPoint* kill_point = nullptr;

// SQLite calls the authorizer while it compiles a statement, so the process ends before the
// matching statement has run. _exit skips destructors and exit handlers, so no rollback or close
// takes place, and the file stays as the earlier statements left it. Status 9 tells the parent
// that the point was reached.
int kill_at_point(void*, int action, const char* table, const char*, const char*, const char*) {
  // SQLite passes a null table for some actions, such as a SELECT, so the pointer is checked
  // before it is read as text.
  if (action == kill_point->action && table != nullptr && std::string_view(table) == kill_point->table) _exit(9);
  return SQLITE_OK;
}

// Has the signature of an SQLite extension entry point. SQLite calls it for each new connection,
// so the authorizer is in place before open_database runs its first statement. Any result other
// than SQLITE_OK would make the open itself fail.
int watch_for_kill_point(sqlite3* connection, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(connection, kill_at_point, nullptr);
  return SQLITE_OK;
}

class KilledDuringTheUpgrade : public testing::TestWithParam<KillPoint> {};

// Ages a file, lets a child process begin the upgrade and die in it, then opens the file here.
// This open must apply the same migrations as if the child had never run, which holds only if the
// killed migration left no record.
TEST_P(KilledDuringTheUpgrade, TheNextStartUpgradesTheFileWhole) {
  TempDir dir;
  const auto path = dir / "notes.db";
  std::vector<std::string> expected;
  {
    // The inner block ends this connection before the fork, since an SQLite connection must not be
    // carried over into a child process.
    auto first = open_database(path);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    ASSERT_TRUE(upsert_note(*first, DbTest::make_note("kept")).ok());
    exec_raw(*first, GetParam().earlier.c_str());
    // Worked out from the aged file: one left at 4 expects migrations 5 to 9, one left at 6
    // expects 7 to 9.
    for (int version = std::stoi(query(*first, "SELECT MAX(version) FROM schema_migrations")) + 1; version <= 9;
         ++version) {
      expected.push_back("Applying migration " + std::to_string(version));
    }
  }

  // The kill needs a process of its own, as _exit in the callback would otherwise end the whole
  // test program.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kill_point = &GetParam();
    // Registered after the fork, so it touches the child's connections and not those the parent
    // opens later.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_for_kill_point));
    // Reached only when the kill point was missed. The status is then 0 or 1, and the parent's
    // check for 9 fails. _exit also keeps the child from running on into the rest of the tests.
    _exit(open_database(path).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the upgrade never reached the step";

  log::ScopedCapture capture;
  auto opened = open_database(path);
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  std::vector<std::string> applying;
  for (const auto& message : capture.messages(Level::info, target::kMigrations)) {
    if (message.starts_with("Applying")) applying.push_back(message);
  }
  EXPECT_EQ(applying, expected);
  EXPECT_EQ(query(*opened, "SELECT group_concat(version) FROM schema_migrations"), "1,2,3,4,5,6,7,8,9");
  // group_concat over no rows gives NULL, which query would print as a word, so IFNULL replaces
  // it. None of the three old tables may be left.
  EXPECT_EQ(query(*opened,
                  "SELECT IFNULL(group_concat(name), '') FROM sqlite_master WHERE name IN ('window_marks', "
                  "'note_overwrites', 'sync_note_lives')"),
            "");
  EXPECT_EQ(query(*opened, "SELECT id FROM notes"), "kept");
  // Stamping needs the column that migration 7 adds, so this shows that the migration took full
  // effect after the interrupted try.
  ASSERT_TRUE(opened->locked([](Connection& c) { return stamp_note_write(c, "kept"); }).ok());
  EXPECT_EQ(query(*opened, "SELECT write_stamp FROM notes WHERE id = 'kept'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Points, KilledDuringTheUpgrade, testing::ValuesIn(kKillPoints), testing_support::CaseName());

// Two programs started at once on one file (a double click on the launcher, an autostart and a
// click): each opens notes.db in a process of its own, both let go at the same moment, many times
// over. Neither open may fail or warn, and the file ends as one open alone leaves it.
struct SimultaneousStart {
  const char* name;
  std::function<void(const std::filesystem::path&)> prepare;  // nullptr: no file yet
  VELLUMARK_PRINT_AS_NAME(SimultaneousStart)
};

// Builds the older file for both the lone open and the racing ones. The last assertion makes sure
// it really stands at migration 4, or the opens would have nothing to upgrade.
void make_file_at_migration_4(const std::filesystem::path& path) {
  auto first = open_database(path);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  ASSERT_TRUE(upsert_note(*first, DbTest::make_note("kept")).ok());
  exec_raw(*first, (std::string(kAsWindowMarksLeftIt) + "INSERT INTO window_marks VALUES ('kept')").c_str());
  ASSERT_EQ(query(*first, "SELECT MAX(version) FROM schema_migrations"), "4");
}

const SimultaneousStart kSimultaneousStarts[] = {
    {"OnANewFile", nullptr},
    {"OnAFileAtMigration4", make_file_at_migration_4},
};

// A clash depends on timing and may not show in one round. Forty rounds of two opens give 80 opens
// for each case.
constexpr int kSimultaneousRounds = 40;

// What a file holds: its schema and its rows that tell an upgrade's outcome.
std::string contents(const Database& db) {
  // Sorting by type and name makes two files comparable whatever order their objects were created
  // in. SQLite stores no sql for the indexes it makes by itself, and joining a NULL would turn the
  // whole row into NULL, hence COALESCE.
  return query(db, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name") +
         "\nversions " + query(db, "SELECT version FROM schema_migrations ORDER BY version") + "\nnotes " +
         query(db, "SELECT id FROM notes") + "\njournal " + query(db, "PRAGMA journal_mode");
}

// Opens the file in a child process once `gate` is closed; what went wrong is written to `report`.
pid_t open_in_child(const std::filesystem::path& path, int gate[2], int report[2]) {
  // The parent gets the child's id, or -1 on failure, and returns at once; the child never returns
  // from this function and leaves through _exit.
  const pid_t child = fork();
  if (child != 0) return child;
  // A read on a pipe sees the end only when all copies of the write end are closed, so a child
  // that kept its own would wait for ever. It also means that the first child stays blocked until
  // the second has got this far.
  close(gate[1]);
  close(report[0]);
  char byte = 0;
  (void)!read(gate[0], &byte, 1);  // returns once the parent closes its end
  std::string problems;
  {
    // This block destroys the database handle before _exit, which runs no destructors.
    log::ScopedCapture capture(log::Filter::parse("warn"));
    auto opened = open_database(path);
    if (!opened.ok()) problems += opened.error().chain() + "\n";
    for (const auto& event : capture.events()) problems += event.target + ": " + event.message + "\n";
  }
  (void)!write(report[1], problems.data(), problems.size());
  // A warning counts as a problem too: an open that succeeds but logs one still ends with status
  // 1.
  _exit(problems.empty() ? 0 : 1);
}

class OpenedByTwoAtOnce : public testing::TestWithParam<SimultaneousStart> {};

// A single open in a directory of its own gives the expected contents. Each round then prepares a
// new file in the same way, lets two children open it together, and compares the result.
TEST_P(OpenedByTwoAtOnce, NeitherFailsAndTheFileEndsAsOneOpenLeavesIt) {
  const SimultaneousStart& start = GetParam();
  std::string expected;
  {
    TempDir dir;
    if (start.prepare) start.prepare(dir / "notes.db");
    auto alone = open_database(dir / "notes.db");
    ASSERT_TRUE(alone.ok()) << alone.error().chain();
    expected = contents(*alone);
  }

  int failed_opens = 0;
  for (int round = 0; round < kSimultaneousRounds; ++round) {
    TempDir dir;
    const auto path = dir / "notes.db";
    if (start.prepare) start.prepare(path);
    int gate[2];
    int report[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t children[] = {open_in_child(path, gate, report), open_in_child(path, gate, report)};
    close(gate[0]);
    // While the parent holds this write end, the read loop below would never see the end of the
    // reports.
    close(report[1]);
    // No byte is ever sent. The end of the pipe is the signal because both readers see it, whereas
    // a byte would reach only one of them.
    close(gate[1]);  // both go
    std::string problems;
    char buffer[4096];
    // Reads until both children have exited and so closed their ends. Doing this before waitpid
    // keeps a long report from filling the pipe and blocking a child that the parent is waiting
    // for.
    for (ssize_t n = 0; (n = read(report[0], buffer, sizeof buffer)) > 0;) problems.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    for (pid_t child : children) {
      // After a failed fork the id is -1, which waitpid would take as a request to wait for any
      // child.
      ASSERT_GT(child, 0);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed_opens;
        // Both children write to one pipe, so the text shown may come from either of them.
        ADD_FAILURE() << "round " << round << ": an open failed:\n" << problems;
      }
    }
    auto afterwards = open_database(path);
    ASSERT_TRUE(afterwards.ok()) << afterwards.error().chain();
    EXPECT_EQ(contents(*afterwards), expected) << "round " << round;
  }
  EXPECT_EQ(failed_opens, 0) << "of " << 2 * kSimultaneousRounds << " opens";
}

INSTANTIATE_TEST_SUITE_P(Starts, OpenedByTwoAtOnce, testing::ValuesIn(kSimultaneousStarts),
                         testing_support::CaseName());

struct OpenFailure {
  const char* name;
  // Puts the obstacle into the empty directory and returns the path to open.
  std::function<std::filesystem::path(const TempDir&)> make_path;
  const char* message;
  // True when the open gets as far as switching the journal mode before it fails.
  bool wal_warning;
  VELLUMARK_PRINT_AS_NAME(OpenFailure)
};

const OpenFailure kFailures[] = {
    {"PlainFileWhereTheFolderShouldBe",
     [](const TempDir& dir) {
       // The stream is a temporary, closed at the end of this statement, so the file is complete
       // before the path is returned.
       std::ofstream(dir / "blocker") << "not a folder";
       return dir / "blocker" / "notes.db";
     },
     "Failed to create database directory", false},
    {"DirectoryWhereTheFileShouldBe",
     [](const TempDir& dir) {
       std::filesystem::create_directories(dir / "notes.db");
       return dir / "notes.db";
     },
     "Failed to open database connection", false},
    {"TextFileAsDatabase",
     [](const TempDir& dir) {
       // SQLite does not read the file's content when it connects, so the connection succeeds. The
       // switch to WAL is the first step to fail, which gives a warning only, and then migration 1
       // fails as the error reported.
       std::ofstream(dir / "notes.db") << "These are my notes, written by hand, not a database at all.\n";
       return dir / "notes.db";
     },
     "Failed to apply migration 1", true},
};

class OpenFailing : public testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailing, ReportsTheOutermostMessage) {
  const OpenFailure& failure = GetParam();
  TempDir dir;
  log::ScopedCapture capture;
  auto opened = open_database(failure.make_path(dir));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), failure.message);
  EXPECT_NE(opened.error().cause(), nullptr) << "the underlying error travels as the cause";
  auto warnings = capture.messages(Level::warn, target::kDb);
  if (failure.wal_warning) {
    ASSERT_EQ(warnings.size(), 1u);
    // MatchesRegex has to match the whole message; the .+ leaves room for SQLite's own error text.
    EXPECT_THAT(warnings[0], testing::MatchesRegex("Failed to enable WAL mode: .+\\. Using default journal mode\\."));
  } else {
    EXPECT_TRUE(warnings.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, OpenFailing, testing::ValuesIn(kFailures), testing_support::CaseName());

class Constraints : public DbTest {};

// The statements share one database, but a refused insert leaves no row, so their order does not
// matter.
TEST_F(Constraints, RefuseValuesOutsideTheirLists) {
  const char* refused[] = {
      "INSERT INTO notes VALUES ('a','Text','t','c','sand',0,0,NULL,1,'pending','x','x')",
      "INSERT INTO notes VALUES ('a','memo','t','c','sand',0,0,NULL,1,'pending','x','x')",
      "INSERT INTO notes VALUES ('a','text','t','c','sand',0,0,NULL,1,'Synced','x','x')",
      "INSERT INTO pending_mutations VALUES ('m','n','upsert','{}',1,0,NULL,'x','x')",
      "INSERT INTO checklist_items VALUES ('i','no-such-note','t',0,0)",
  };
  for (const char* sql : refused) {
    db().locked(
        [&](Connection& c) { EXPECT_NE(sqlite3_exec(c.handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; });
  }
}

}  // namespace
}  // namespace vellumark::db
