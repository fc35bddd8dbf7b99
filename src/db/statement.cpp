/*
 * Runs SQL through SQLite handles that are kept for reuse, in one idle list per connection and SQL
 * text. A caller prepares, binds, steps and then reads columns of the current row; the column
 * readers check the stored kind before converting, so SQLite's silent conversions never happen.
 * The destructor puts the handle back on its list, so a Statement must end before its connection
 * does.
 */
#include "db/statement.h"

#include <fmt/format.h>

#include <limits>

#include "base/utf8.h"

namespace vellumark::db {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Error last_error(sqlite3* handle) { return Error(sqlite3_errmsg(handle)); }

Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  // The list holds only handles not in use: two live Statements of the same text get two handles,
  // and both are kept afterwards. The entry is made before compiling so that a new handle also has
  // a list to return to.
  auto idle = connection.idle_statements_.find(sql);
  if (idle == connection.idle_statements_.end()) idle = connection.idle_statements_.try_emplace(std::string(sql)).first;
  if (!idle->second.empty()) {
    sqlite3_stmt* handle = idle->second.back();
    idle->second.pop_back();
    return Statement(handle, &idle->second);
  }
  sqlite3_stmt* handle = nullptr;
  // With no tail pointer passed, only the first statement in the text is compiled and the rest is
  // ignored.
  int rc = sqlite3_prepare_v3(connection.handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &handle, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(handle);
    return last_error(connection.handle());
  }
  return Statement(handle, &idle->second);
}

Statement::~Statement() {
  // A moved-from Statement holds null and must not return the handle a second time.
  if (handle_ == nullptr) return;
  if (idle_ == nullptr) {
    sqlite3_finalize(handle_);
    return;
  }
  // The reset ends a read left halfway, which could otherwise hold its transaction open. Its
  // result repeats an error that step already reported. Cleared bindings make a parameter the next
  // user forgets NULL, not a leftover value.
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
  idle_->push_back(handle_);
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call. Binding
  // after a step fails until the statement is reset.
  if (sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return last_error(sqlite3_db_handle(handle_));
  }
  return ok_status();
}

Status Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(handle_, index, value) != SQLITE_OK) return last_error(sqlite3_db_handle(handle_));
  return ok_status();
}

Status Statement::bind(int index, const std::optional<std::string>& text) {
  // The explicit view selects the text overload.
  if (text) return bind(index, std::string_view(*text));
  if (sqlite3_bind_null(handle_, index) != SQLITE_OK) return last_error(sqlite3_db_handle(handle_));
  return ok_status();
}

Status Statement::bind(int index, std::optional<int32_t> value) {
  if (value) return bind(index, int64_t{*value});
  if (sqlite3_bind_null(handle_, index) != SQLITE_OK) return last_error(sqlite3_db_handle(handle_));
  return ok_status();
}

Result<bool> Statement::step() {
  switch (sqlite3_step(handle_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return last_error(sqlite3_db_handle(handle_));
  }
}

Status Statement::run() {
  for (;;) {
    // Rows are dropped, but stepping on to the end lets the statement finish all its work.
    Result<bool> row = step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return ok_status();
  }
}

Error Statement::column_type_error(int column) const {
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                           type_name(sqlite3_column_type(handle_, column)), column,
                           sqlite3_column_name(handle_, column)));
}

Result<std::string> Statement::text(int column) const {
  // Checked first because sqlite3_column_text would turn the integer 7 into "7" and give a null
  // pointer for NULL.
  if (sqlite3_column_type(handle_, column) != SQLITE_TEXT) return column_type_error(column);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  // The explicit length keeps NUL bytes inside the text; it is asked for after the text call, so
  // it counts UTF-8 bytes.
  std::string value(bytes, static_cast<size_t>(sqlite3_column_bytes(handle_, column)));
  if (!is_valid_utf8(value)) {
    return Error(
        fmt::format("Invalid UTF-8 text at index: {}, name: {}", column, sqlite3_column_name(handle_, column)));
  }
  return value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // Only NULL becomes nullopt; empty text stays an empty string.
  if (sqlite3_column_type(handle_, column) == SQLITE_NULL) return std::optional<std::string>();
  Result<std::string> value = text(column);
  if (!value.ok()) return std::move(value).error();
  return std::optional<std::string>(std::move(value).value());
}

Result<int64_t> Statement::int64(int column) const {
  // A Real such as 3.0 fails here too, where SQLite would truncate it.
  if (sqlite3_column_type(handle_, column) != SQLITE_INTEGER) return column_type_error(column);
  return static_cast<int64_t>(sqlite3_column_int64(handle_, column));
}

Result<int32_t> Statement::int32(int column) const {
  Result<int64_t> read = int64(column);
  if (!read.ok()) return std::move(read).error();
  const int64_t value = *read;
  // 2147483647 passes and 2147483648 fails, where a bare cast would wrap.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return Error(fmt::format("Integer {} out of range at index: {}, name: {}", value, column,
                             sqlite3_column_name(handle_, column)));
  }
  return static_cast<int32_t>(value);
}

Result<std::optional<int32_t>> Statement::optional_int32(int column) const {
  if (sqlite3_column_type(handle_, column) == SQLITE_NULL) return std::optional<int32_t>();
  Result<int32_t> value = int32(column);
  if (!value.ok()) return std::move(value).error();
  return std::optional<int32_t>(*value);
}

Result<bool> Statement::boolean(int column) const {
  Result<int32_t> value = int32(column);
  if (!value.ok()) return std::move(value).error();
  // Any non-zero value counts as true, 2 and -1 included.
  return *value != 0;
}

}  // namespace vellumark::db
