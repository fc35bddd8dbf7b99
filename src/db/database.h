// The note store's handle: one SQLite connection behind one lock, shared by every copy.
//
// Thread safety: a Database may be copied and used from any thread. The connection is opened
// without SQLite's own mutex, so it is touched only through a Connection, which exists only while
// its holder has the lock.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vellumark::db {

enum class TransactionBehavior {
  deferred,   // for transactions that only write, or only read
  immediate,  // for transactions that read and then write: takes the write lock at once
};

class Database;
Result<Database> open_database(std::filesystem::path path);

// The connection while its lock is held. Repository operations take a Connection& when the caller
// already holds the lock, for instance to run several of them in one transaction.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }
  // True inside a transaction or savepoint.
  bool in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

  // Fails when notes.db or its write-ahead log is no longer the file this connection opened at its
  // path (deleted, moved away or replaced): a change written then would be lost at the next start.
  // Checked before every change is committed.
  Status check_files_in_place() const;

 private:
  friend class Database;
  friend class Transaction;
  friend Result<Database> open_database(std::filesystem::path path);
  struct FileIdentity {
    dev_t device;
    ino_t inode;
  };
  friend class Statement;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  // Before the connection closes.
  void finalize_statements();

  // Heterogeneous lookup by the SQL text as a string_view.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  sqlite3* handle_;
  int savepoint_depth_ = 0;
  // Statements prepared before and not in use now, by their SQL text: preparing one costs more than
  // running most of the store's statements. A statement goes back here when its Statement ends.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle_statements_;
  // The write-ahead log open at start-up; none when the journal is not write-ahead.
  std::optional<FileIdentity> write_ahead_log_;
};

// A transaction on a locked connection; rolled back when it is destroyed before commit() ran.
// Begun inside another transaction it is a savepoint, so nested work commits or rolls back alone.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection,
                                   TransactionBehavior behavior = TransactionBehavior::deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Commits; on failure rolls back and returns the database's error. A transaction that wrote is
  // rolled back instead when the database files are gone (Connection::check_files_in_place).
  Status commit();

 private:
  Transaction(Connection& connection, int savepoint) : connection_(&connection), savepoint_(savepoint) {}
  void roll_back();
  Connection* connection_;  // nullptr once finished
  int savepoint_;           // 0 for a top-level transaction, else the savepoint's number
};

class Database {
 public:
  // Runs `work(Connection&)` under one hold of the lock and returns what it returns.
  // After close_if_idle() it throws "The database is closed" instead.
  template <class Work>
  auto locked(Work&& work) const -> std::invoke_result_t<Work, Connection&> {
    std::lock_guard lock(shared_->mutex);
    if (shared_->connection.handle_ == nullptr) throw std::runtime_error("The database is closed");
    return std::forward<Work>(work)(shared_->connection);
  }

  // Runs `work(Connection&)`, which returns a Result, in one transaction under one hold of the
  // lock: committed when the work succeeds, rolled back when it fails. Inside an open transaction
  // of the same thread's locked section use Transaction::begin instead.
  template <class Work>
  auto transaction(TransactionBehavior behavior, Work&& work) const -> std::invoke_result_t<Work, Connection&> {
    return transaction(behavior, std::string_view(), std::forward<Work>(work));
  }

  // The same for a change that belongs to one step of the store ("Failed to upsert note"): a
  // failure to begin or to commit it is reported under `message`, with the database's error as its
  // cause. The work's own failures pass unchanged.
  template <class Work>
  auto transaction(TransactionBehavior behavior, std::string_view message, Work&& work) const
      -> std::invoke_result_t<Work, Connection&> {
    const auto in_context = [message](Error error) {
      return message.empty() ? std::move(error) : context(std::string(message), std::move(error));
    };
    return locked([&](Connection& connection) -> std::invoke_result_t<Work, Connection&> {
      auto transaction = Transaction::begin(connection, behavior);
      if (!transaction.ok()) return in_context(std::move(transaction).error());
      auto result = std::forward<Work>(work)(connection);
      if (!result.ok()) return result;  // the transaction rolls back as it goes
      if (Status committed = transaction->commit(); !committed.ok()) return in_context(std::move(committed).error());
      return result;
    });
  }

  // For the program's exit. When no store operation is running, folds the write-ahead log into
  // notes.db and closes the connection, so that notes.db alone holds every committed change (a
  // copy of that one file loses nothing), and answers true. Answers false at once when an
  // operation holds the store. Never waits: another process that holds notes.db makes the fold
  // fail, and the log then stays beside it as SQLite left it. Every copy of this Database is
  // closed with it.
  bool close_if_idle() const;

  // The path notes.db was opened at.
  const std::filesystem::path& path() const { return shared_->path; }

 private:
  friend Result<Database> open_database(std::filesystem::path path);
  struct Shared {
    Shared(sqlite3* handle, std::filesystem::path file) : path(std::move(file)), connection(handle) {}
    ~Shared();
    const std::filesystem::path path;
    std::mutex mutex;
    Connection connection;  // GUARDED_BY(mutex)
  };
  explicit Database(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Opens notes.db at `path` (creating its folder and the file when missing), configures the
// connection (foreign keys on, write-ahead journal, 5 s busy time-out) and runs the migrations.
// Errors: "Failed to create database directory", "Failed to open database connection",
// "Failed to enable foreign keys", "Failed to apply migration {}", "Failed to record migration {}".
Result<Database> open_database(std::filesystem::path path);

}  // namespace vellumark::db
