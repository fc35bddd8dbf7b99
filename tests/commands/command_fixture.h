// The note commands over a real store in a temporary folder, with the page's JSON arguments decoded
// the way the dispatcher decodes them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "commands/arguments.h"
#include "commands/notes.h"
#include "db/repository.h"
#include "runtime/runtime.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vellumark::commands {

// Runs the note commands against a database file made afresh for each test, and keeps in views_
// what each window has been shown from one call to the next. The command helpers turn JSON or an
// identifier into a call and hand back its result or error. Updates and deletions first make the
// window load the note, since a save is judged by what its window saw. Beside them, outbox and
// exec go straight to the tables, to read what was queued or to set up a state. SetUp has to fill
// db_ before anything calls db().
class CommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = db::open_database(dir_ / "notes.db");
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    db_.emplace(std::move(opened).value());
  }

  const db::Database& db() const { return *db_; }

  // Comes from the "main" window, unlike updates and deletions. A request that does not decode
  // returns its error before the store is touched.
  Result<NoteResponse> create(const std::string& request_json) {
    auto request = decode_argument<CreateNoteCommand>(R"({"request":)" + request_json + "}", "create_note", "request");
    if (!request.ok()) return std::move(request).error();
    return create_note(runtime_, db(), CallingWindow::arriving(views_, "main"), std::move(request).value());
  }

  Result<NoteResponse> update(const std::string& request_json) {
    auto request = decode_argument<UpdateNoteCommand>(R"({"request":)" + request_json + "}", "update_note", "request");
    if (!request.ok()) return std::move(request).error();
    // Has to stand before the move below, because it reads request->id.
    const CallingWindow window = shown(request->id);
    auto saved = update_note(runtime_, db(), window, std::move(request).value());
    if (!saved.ok()) return std::move(saved).error();
    // Drops saved->copy; a test that needs the copy calls update_note itself.
    return std::move(saved->note);
  }

  Status remove(const std::string& note_id) { return delete_note(runtime_, db(), shown(note_id), note_id); }

  // A call of the note window the calls come from, as it arrives.
  CallingWindow arriving() { return CallingWindow::arriving(views_, "note-window"); }
  // The same, after the window loaded the note unless it shows it already, as a page does before
  // it shows a note.
  CallingWindow shown(const std::string& note_id) {
    // An unknown identifier passes the check below too: get_note then succeeds with no note in it,
    // and the command under test reports the missing note.
    if (arriving().arrival.view_of(note_id) == nullptr) {
      auto loaded = get_note(runtime_, db(), arriving(), note_id);
      EXPECT_TRUE(loaded.ok()) << loaded.error().chain();
    }
    // Arrives anew, as the arrival above was taken before the load.
    return arriving();
  }

  // Entries come in rowid order, so back() is the one queued last.
  std::vector<db::PendingMutation> outbox() {
    return db().locked([](db::Connection& c) {
      std::vector<db::PendingMutation> rows;
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(c.handle(),
                         "SELECT id, note_id, operation, payload, version, retry_count, last_error, created_at, "
                         "next_attempt_at FROM pending_mutations ORDER BY rowid",
                         -1, &statement, nullptr);
      // A NULL in a required column becomes the text "NULL", which a comparison then shows;
      // last_error is tested for NULL separately.
      auto text = [&](int column) {
        auto value = sqlite3_column_text(statement, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("NULL");
      };
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.push_back({text(0), text(1), text(2), text(3), sqlite3_column_int(statement, 4),
                        sqlite3_column_int(statement, 5),
                        sqlite3_column_type(statement, 6) == SQLITE_NULL ? std::nullopt : std::optional(text(6)),
                        text(7), text(8), std::nullopt});
      }
      sqlite3_finalize(statement);
      return rows;
    });
  }

  void exec(const std::string& sql) {
    db().locked([&](db::Connection& c) {
      char* message = nullptr;
      ASSERT_EQ(sqlite3_exec(c.handle(), sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    });
  }

  runtime::Runtime runtime_{2, 2};
  testing_support::TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the folder object still exists.
  std::optional<db::Database> db_;
  sync::versions::WindowViews views_;
};

}  // namespace vellumark::commands
