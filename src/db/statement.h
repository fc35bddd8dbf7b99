// A prepared SQLite statement with strict column reads. Private to the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/database.h"

namespace vellumark::db {

// The connection's last error as an Error, e.g. "UNIQUE constraint failed: checklist_items.id".
Error last_error(sqlite3* handle);

class Statement {
 public:
  // Takes an idle statement of the same text from the connection when there is one; it goes back
  // there, reset and its bindings cleared, when this Statement ends.
  static Result<Statement> prepare(Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), idle_(std::exchange(other.idle_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Status bind(int index, std::string_view text);
  Status bind(int index, int64_t value);
  Status bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
  Status bind(int index, const std::optional<std::string>& text);
  Status bind(int index, std::optional<int32_t> value);

  // Makes the statement ready to run again; bindings stay until bound anew.
  void reset() { sqlite3_reset(handle_); }

  // Advances to the next row: true when there is one, false when the statement is done.
  Result<bool> step();
  // Steps until the statement is done, for statements that return no row that matters.
  Status run();

  // Strict column reads, columns numbered from 0: a NULL or another kind in a non-nullable column,
  // an integer outside 32 bits (but for int64) or text that is not UTF-8 fails.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<int32_t> int32(int column) const;
  Result<std::optional<int32_t>> optional_int32(int column) const;
  Result<int64_t> int64(int column) const;
  Result<bool> boolean(int column) const;

 private:
  Statement(sqlite3_stmt* handle, std::vector<sqlite3_stmt*>* idle) : handle_(handle), idle_(idle) {}
  Error column_type_error(int column) const;
  sqlite3_stmt* handle_;
  std::vector<sqlite3_stmt*>* idle_;  // where it goes back to; a node of the connection's map, stable
};

}  // namespace vellumark::db
