#include "db/database.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "db/migrations.h"
#include "db/statement.h"
#include "log/log.h"

namespace vellumark::db {
namespace {

// Read-write, create, URI file names, no mutex: the Database's lock is the only serialisation.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr int kBusyTimeoutMs = 5000;

Status exec(Connection& connection, const char* sql) {
  if (sqlite3_exec(connection.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return last_error(connection.handle());
  }
  return ok_status();
}

Status exec(sqlite3* handle, const char* sql) {
  if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return last_error(handle);
  return ok_status();
}

Result<sqlite3*> open_connection(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return Error("the path holds a NUL character");
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &handle, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    Error error(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    return error;
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  return handle;
}

// The journal-mode statement answers the mode now in force; the answer is not examined.
int switch_to_wal(sqlite3* handle) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(handle, "PRAGMA journal_mode = WAL", -1, &statement, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

Status enable_wal(sqlite3* handle) {
  int rc = switch_to_wal(handle);
  // Two programs opening a new file at once both read its first page, then both want to write the
  // write-ahead mark into it; SQLite answers the second at once, without the busy wait, as waiting
  // with its read lock held could deadlock. Waiting for the write lock with nothing held lets the
  // first finish, and the second then finds the mark in place.
  if (rc == SQLITE_BUSY && exec(handle, "BEGIN IMMEDIATE").ok()) {
    (void)exec(handle, "ROLLBACK");
    rc = switch_to_wal(handle);
  }
  if (rc != SQLITE_OK) return last_error(handle);
  return ok_status();
}

// The write-ahead log SQLite has open beside notes.db, as it stands at its path now; none when there
// is no such file.
std::optional<struct stat> write_ahead_log_at_its_path(sqlite3* handle) {
  const char* database = sqlite3_db_filename(handle, "main");
  if (database == nullptr || *database == '\0') return std::nullopt;
  struct stat file {};
  if (stat(sqlite3_filename_wal(database), &file) != 0) return std::nullopt;
  return file;
}

}  // namespace

Status Connection::check_files_in_place() const {
  int moved = 0;
  if (sqlite3_file_control(handle_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) {
    return Error("the database file has been deleted or moved");
  }
  // SQLite's own check covers the database file only; a change committed into a log that no longer
  // stands beside it is as lost.
  if (write_ahead_log_) {
    const auto log = write_ahead_log_at_its_path(handle_);
    if (!log || log->st_dev != write_ahead_log_->device || log->st_ino != write_ahead_log_->inode) {
      return Error("the database's write-ahead log has been deleted or moved");
    }
  }
  return ok_status();
}

void Connection::finalize_statements() {
  for (auto& [sql, statements] : idle_statements_) {
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  }
  idle_statements_.clear();
}

Database::Shared::~Shared() {
  connection.finalize_statements();
  sqlite3_close(connection.handle());
}

Result<Database> open_database(std::filesystem::path path) {
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return context("Failed to create database directory", Error(error.message()));
  }

  Result<sqlite3*> handle = open_connection(path);
  if (!handle.ok()) return context("Failed to open database connection", std::move(handle).error());

  if (Status foreign_keys = exec(*handle, "PRAGMA foreign_keys = ON"); !foreign_keys.ok()) {
    sqlite3_close(*handle);
    return context("Failed to enable foreign keys", std::move(foreign_keys).error());
  }
  if (Status wal = enable_wal(*handle); !wal.ok()) {
    log::warn(log::target::kDb, "Failed to enable WAL mode: {}. Using default journal mode.", wal.error().message());
  }

  Database db(std::make_shared<Database::Shared>(*handle, path));
  VM_TRY(run_migrations(db));
  // The migrations' reads have opened the log, and SQLite keeps it open, at the same file, for as
  // long as the connection lives.
  db.locked([](Connection& connection) {
    if (const auto log = write_ahead_log_at_its_path(connection.handle())) {
      connection.write_ahead_log_ = Connection::FileIdentity{log->st_dev, log->st_ino};
    }
  });
  return db;
}

bool Database::close_if_idle() const {
  std::unique_lock lock(shared_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (shared_->connection.handle_ == nullptr) return true;
  shared_->connection.finalize_statements();
  sqlite3* handle = std::exchange(shared_->connection.handle_, nullptr);
  sqlite3_busy_timeout(handle, 0);
  if (sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    log::warn(log::target::kDb, "The write-ahead log stays beside notes.db: {}", sqlite3_errmsg(handle));
  }
  // The last connection's close also removes the emptied log and its index.
  if (sqlite3_close(handle) != SQLITE_OK) {
    log::warn(log::target::kDb, "Closing the database failed: {}", sqlite3_errmsg(handle));
    sqlite3_close_v2(handle);
  }
  return true;
}

Result<Transaction> Transaction::begin(Connection& connection, TransactionBehavior behavior) {
  if (connection.in_transaction()) {
    const int savepoint = ++connection.savepoint_depth_;
    if (Status begun = exec(connection, fmt::format("SAVEPOINT nested_{}", savepoint).c_str()); !begun.ok()) {
      --connection.savepoint_depth_;
      return std::move(begun).error();
    }
    return Transaction(connection, savepoint);
  }
  const char* sql = behavior == TransactionBehavior::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  VM_TRY(exec(connection, sql));
  return Transaction(connection, 0);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), savepoint_(other.savepoint_) {}

Transaction::~Transaction() {
  if (connection_ != nullptr) roll_back();
}

Status Transaction::commit() {
  Connection& connection = *connection_;
  if (savepoint_ == 0 && sqlite3_txn_state(connection.handle(), nullptr) == SQLITE_TXN_WRITE) {
    if (Status in_place = connection.check_files_in_place(); !in_place.ok()) {
      roll_back();
      return in_place;
    }
  }
  Status committed = savepoint_ == 0 ? exec(connection, "COMMIT")
                                     : exec(connection, fmt::format("RELEASE nested_{}", savepoint_).c_str());
  if (!committed.ok()) {
    roll_back();
    return committed;
  }
  if (savepoint_ != 0) --connection.savepoint_depth_;
  connection_ = nullptr;
  return ok_status();
}

void Transaction::roll_back() {
  Connection& connection = *std::exchange(connection_, nullptr);
  if (savepoint_ == 0) {
    // A failed COMMIT may have ended the transaction already.
    if (connection.in_transaction()) (void)exec(connection, "ROLLBACK");
    return;
  }
  (void)exec(connection, fmt::format("ROLLBACK TO nested_{0}; RELEASE nested_{0}", savepoint_).c_str());
  --connection.savepoint_depth_;
}

}  // namespace vellumark::db
