#include "db/migrations.h"

#include <fmt/format.h>

#include <array>

#include "db/statement.h"
#include "log/log.h"

namespace vellumark::db {
namespace {

// Each migration is committed together with its record, or not at all, so none has to be able to
// run twice. Those up to the sixth can all the same: earlier versions of the program ran them without
// a transaction, and a file they left half-way through one is upgraded by running it again.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS notes (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL CHECK (type IN ('text', 'checklist', 'voice', 'conversation')),
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    color TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    deleted_at TEXT,
    version INTEGER NOT NULL,
    sync_state TEXT NOT NULL CHECK (sync_state IN ('synced', 'pending', 'conflict', 'error')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notes_updated_at ON notes(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_notes_created_at ON notes(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_notes_pinned ON notes(pinned) WHERE pinned = 1;
CREATE INDEX IF NOT EXISTS idx_notes_archived ON notes(archived) WHERE archived = 1;
CREATE INDEX IF NOT EXISTS idx_notes_deleted ON notes(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_notes_sync_state ON notes(sync_state) WHERE sync_state != 'synced';

CREATE TABLE IF NOT EXISTS checklist_items (
    id TEXT PRIMARY KEY,
    note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL,
    UNIQUE(note_id, position)
);
CREATE INDEX IF NOT EXISTS idx_checklist_items_note_id ON checklist_items(note_id, position);

CREATE TABLE IF NOT EXISTS pending_mutations (
    id TEXT PRIMARY KEY,
    note_id TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('create', 'update', 'delete')),
    payload TEXT NOT NULL,
    version INTEGER NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at TEXT NOT NULL,
    next_attempt_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_mutations_next_attempt ON pending_mutations(next_attempt_at);
CREATE INDEX IF NOT EXISTS idx_pending_mutations_note_id ON pending_mutations(note_id);

CREATE TABLE IF NOT EXISTS sync_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS window_placements (
    note_id TEXT PRIMARY KEY,
    x INTEGER NOT NULL,
    y INTEGER NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    always_on_top INTEGER NOT NULL DEFAULT 0,
    display_index INTEGER
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

constexpr std::string_view kMigration2 = R"sql(
DROP INDEX IF EXISTS idx_pending_mutations_next_attempt;
CREATE INDEX idx_pending_mutations_next_attempt ON pending_mutations(next_attempt_at);
)sql";

// Per note, the service's version last seen here and the version of this device's last change the
// service accepted. The created_at index serves the due list, which is read in created_at order.
constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS sync_versions (
    note_id TEXT PRIMARY KEY,
    server_version INTEGER NOT NULL,
    pushed_version INTEGER
);
CREATE INDEX IF NOT EXISTS idx_pending_mutations_created_at ON pending_mutations(created_at);
)sql";

// The notes the sync has written over since a note window last loaded them: a save from such a window
// carries a version this device guessed, which can match another device's change on the service.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE IF NOT EXISTS window_marks (
    note_id TEXT PRIMARY KEY
);
)sql";

// Per note, how many times the sync has written the service's note over the local one in a way a
// note window could show: each running program compares it with what its own windows loaded, so
// one program's windows never change what another knows of its own. A row outlives its note, so
// a window on a note deleted and made again can still tell. The marks it replaces were shared by
// every program on the store, and windows do not outlive a program, so none is carried over.
constexpr std::string_view kMigration5 = R"sql(
DROP TABLE IF EXISTS window_marks;
CREATE TABLE IF NOT EXISTS note_overwrites (
    note_id TEXT PRIMARY KEY,
    overwrites INTEGER NOT NULL
);
)sql";

// Per note, when the service's note recorded in sync_versions was created: a note deleted and created
// again under its id starts again at version 1, where only its creation time tells it from the note
// this device saw. A table of its own, so that running this again is harmless; records from before
// have none, and their notes are told apart by version alone until the service's note is seen again.
constexpr std::string_view kMigration6 = R"sql(
CREATE TABLE IF NOT EXISTS sync_note_lives (
    note_id TEXT PRIMARY KEY,
    server_created_at TEXT NOT NULL
);
)sql";

// Every write of a note that a window could show (a save from any window of any program on the
// store, a create under an id, the sync writing the service's note over the local one) stamps the
// note with the next number of one sequence kept for the whole store. A window that was answered
// with another stamp than the note holds now is behind it. The number is never given twice, so a note
// deleted and made again under its id is told from the one a window showed, and nothing is left
// behind when a note goes. It replaces the counts of the sync's overwrites alone, which another
// program's saves did not raise; windows do not outlive a program, so none is carried over. The
// creation times of the service's notes get a name that says what they hold.
constexpr std::string_view kMigration7 = R"sql(
CREATE TABLE note_write_sequence (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    last_stamp INTEGER NOT NULL
);
INSERT INTO note_write_sequence (id, last_stamp) VALUES (1, 0);
ALTER TABLE notes ADD COLUMN write_stamp INTEGER NOT NULL DEFAULT 0;
DROP TABLE IF EXISTS note_overwrites;
ALTER TABLE sync_note_lives RENAME TO sync_created_times;
)sql";

// Per outbox entry, the identity key of the account it belongs to: a change goes only to the account
// signed in when it was made, and an entry without a row here (made signed out) to the first
// account that syncs it. A table of its own, so that running this again is harmless; its rows go
// with their entries. The entries queued before belong to the account the store last synced with,
// the one they were bound to then; without one, to the first account that syncs them.
constexpr std::string_view kMigration8 = R"sql(
CREATE TABLE IF NOT EXISTS mutation_accounts (
    mutation_id TEXT PRIMARY KEY REFERENCES pending_mutations(id) ON DELETE CASCADE,
    account TEXT NOT NULL
);
INSERT OR IGNORE INTO mutation_accounts (mutation_id, account)
    SELECT m.id, s.value FROM pending_mutations AS m JOIN sync_metadata AS s ON s.key = 'sync_account';
)sql";

// The accounts whose tokens this store meant to remove from the credential store and could not (a
// locked keyring holds them): tried again at each sign-in and sign-out, since the credential store is
// shared by every data folder and only this store knows that nothing here names them any more.
//
// Per outbox entry that a window made (an update or a delete), the note as that window showed it,
// as the update body of every field: a refusal whose note still shows just that was caused only by
// changes that showed nothing, and the change goes again from the service's version. Its rows go
// with their entries.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE tokens_to_remove (
    account TEXT PRIMARY KEY
);
CREATE TABLE mutation_bases (
    mutation_id TEXT PRIMARY KEY REFERENCES pending_mutations(id) ON DELETE CASCADE,
    shown TEXT NOT NULL
);
)sql";

constexpr std::array<std::string_view, 9> kMigrations = {kMigration1, kMigration2, kMigration3,
                                                         kMigration4, kMigration5, kMigration6,
                                                         kMigration7, kMigration8, kMigration9};

// The newest recorded version; 0 for a file without the table, as a new one is.
Result<int32_t> recorded_version(Connection& connection) {
  auto table = Statement::prepare(
      connection, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  if (!table.ok()) return std::move(table).error();
  VM_TRY(table->step());
  Result<int32_t> tables = table->int32(0);
  if (!tables.ok() || *tables == 0) return tables;
  auto statement = Statement::prepare(connection, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!statement.ok()) return std::move(statement).error();
  VM_TRY(statement->step());
  return statement->int32(0);
}

// Runs the statements of `sql` one after another; the first failure ends the batch, and the
// transaction around it undoes those before it.
Status run_batch(Connection& connection, std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(connection.handle(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errmsg(connection.handle()));
    sqlite3_free(message);
    return error;
  }
  return ok_status();
}

Status record_version(Connection& connection, int32_t version) {
  auto statement = Statement::prepare(connection, "INSERT INTO schema_migrations (version) VALUES (?1)");
  if (!statement.ok()) return std::move(statement).error();
  VM_TRY(statement->bind(1, int64_t{version}));
  return statement->run();
}

// Applies the migration after the newest recorded one, with its record, in one transaction that
// holds the write lock from its start: another program opening the same file at this moment waits
// for it, and then finds it recorded. `expected` is the version the caller last saw plus one, named
// when the file cannot even be read. Answers the version the file is at afterwards.
Result<int32_t> apply_next(Connection& connection, int32_t expected) {
  auto transaction = Transaction::begin(connection, TransactionBehavior::immediate);
  if (!transaction.ok()) {
    return context(fmt::format("Failed to apply migration {}", expected), std::move(transaction).error());
  }
  Result<int32_t> recorded = recorded_version(connection);
  if (!recorded.ok()) {
    return context(fmt::format("Failed to apply migration {}", expected), std::move(recorded).error());
  }
  // Another program may have applied it while this one waited for the lock.
  if (*recorded >= static_cast<int32_t>(kMigrations.size())) return *recorded;
  const int32_t version = *recorded + 1;
  log::info(log::target::kMigrations, "Applying migration {}", version);
  if (Status applied = run_batch(connection, kMigrations[static_cast<size_t>(*recorded)]); !applied.ok()) {
    return context(fmt::format("Failed to apply migration {}", version), std::move(applied).error());
  }
  if (Status written = record_version(connection, version); !written.ok()) {
    return context(fmt::format("Failed to record migration {}", version), std::move(written).error());
  }
  if (Status committed = transaction->commit(); !committed.ok()) {
    return context(fmt::format("Failed to apply migration {}", version), std::move(committed).error());
  }
  log::info(log::target::kMigrations, "Migration {} applied successfully", version);
  return version;
}

}  // namespace

std::span<const std::string_view> migrations() { return kMigrations; }

Status run_migrations(const Database& db) {
  return db.locked([](Connection& connection) -> Status {
    // Read without the write lock, so that opening an up-to-date file takes none. A file that looks
    // behind, or cannot be read, is looked at again under the lock.
    Result<int32_t> seen = recorded_version(connection);
    int32_t version = seen.ok() ? *seen : 0;
    while (version < static_cast<int32_t>(kMigrations.size())) {
      Result<int32_t> applied = apply_next(connection, version + 1);
      if (!applied.ok()) return std::move(applied).error();
      version = *applied;
    }
    return ok_status();
  });
}

}  // namespace vellumark::db
