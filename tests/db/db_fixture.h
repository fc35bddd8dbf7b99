// A note store opened on a real SQLite file in a temporary folder, and small helpers around it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "db/database.h"
#include "db/records.h"
#include "support/temp_dir.h"

namespace vellumark::db {

class DbTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_database(dir_ / "notes.db");
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    db_.emplace(std::move(opened).value());
  }

  const Database& db() const { return *db_; }

  // Runs SQL directly on the connection, bypassing the repository.
  void exec(const std::string& sql) {
    db().locked([&](Connection& c) {
      char* message = nullptr;
      ASSERT_EQ(sqlite3_exec(c.handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    });
  }

  // The first column of the first row of `sql`, as text ("" for no row or NULL).
  std::string query_text(const std::string& sql) {
    return db().locked([&](Connection& c) {
      sqlite3_stmt* statement = nullptr;
      std::string value;
      if (sqlite3_prepare_v2(c.handle(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
      return value;
    });
  }

  static Note make_note(std::string id, std::string updated_at = "2026-01-01T00:00:00+00:00") {
    Note note;
    note.id = std::move(id);
    note.type = "text";
    note.title = "Title";
    note.content = "Body";
    note.color = "sand";
    note.version = 1;
    note.sync_state = "pending";
    note.created_at = "2026-01-01T00:00:00+00:00";
    note.updated_at = std::move(updated_at);
    return note;
  }

  static ChecklistItem make_item(std::string id, int32_t position, std::string text = "item") {
    return ChecklistItem{std::move(id), "", std::move(text), false, position};
  }

  testing_support::TempDir dir_;
  std::optional<Database> db_;
};

}  // namespace vellumark::db
