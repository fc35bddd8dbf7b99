// Two devices and one notes web service: each device has its own notes.db, its own sign-in (the
// real keyring, tokens as a completed sign-in leaves them) and its own run lock, and is driven
// through the note commands and the two sync commands with the arguments the page sends.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/sign_in_fixture.h"
#include "commands/arguments.h"
#include "commands/notes.h"
#include "commands/sync.h"
#include "db/repository.h"
#include "fakes/notes_service.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

namespace vellumark::sync {
inline void PrintTo(const SyncResult& result, std::ostream* out) { *out << debug_text(result); }
}  // namespace vellumark::sync

namespace vellumark::commands {

struct Device {
  explicit Device(const char* label_text) : label(label_text), file(dir / "notes.db") { open(); }
  // A second instance of the program on the store of `other`: its own connection, sign-in service
  // and run permit.
  Device(const char* label_text, const Device& other) : label(label_text), file(other.file) { open(); }

  void open() {
    db.reset();
    auto opened = db::open_database(file);
    EXPECT_TRUE(opened.ok()) << opened.error().chain();
    db.emplace(std::move(opened).value());
  }
  // The program started again on the same store: its windows are gone with it.
  void restart() {
    open();
    views = std::make_unique<sync::versions::WindowViews>();
  }

  std::string label;
  testing_support::TempDir dir;
  std::filesystem::path file;
  std::optional<db::Database> db;
  std::shared_ptr<auth::AuthManager> auth;
  sync::SyncRunState run_state;
  // What this instance's windows loaded: its own, never another instance's.
  std::unique_ptr<sync::versions::WindowViews> views = std::make_unique<sync::versions::WindowViews>();
};

// The library window's label.
inline constexpr const char* kLibrary = "main";

// The label of the note window of `id`, as the program opens it.
inline std::string window_of(const std::string& id) { return "note-" + id; }

// A sync's answer: the result, or the rejection's text.
struct SyncAnswer {
  std::optional<sync::SyncResult> result;
  std::string error;
};

class SyncTest : public auth::SignInTest {
 protected:
  void SetUp() override {
    auth::SignInTest::SetUp();
    setenv("VITE_NOTES_API_BASE_URL", service_.base_url().c_str(), 1);
    sign_in(a_, "one");
    sign_in(b_, "one");
  }
  void TearDown() override {
    unsetenv("VITE_NOTES_API_BASE_URL");
    auth::SignInTest::TearDown();
  }

  // Leaves `device` signed in as `account`: its tokens in the keyring (the access token `access`),
  // its key in notes.db, and a fresh sign-in service that takes the session up from those two.
  void sign_in(Device& device, const std::string& account,
               const std::string& access = std::string(fakes::NotesService::kToken)) {
    const std::string identity = key(account);
    store(identity, auth::AuthTokens{access, "refresh", "id", kNow + 3600});
    ASSERT_TRUE(db::set_metadata(*device.db, auth::kIdentityKeyName, identity).ok());
    device.auth = manager();
  }
  void sign_out(Device& device) {
    ASSERT_TRUE(db::delete_metadata(*device.db, auth::kIdentityKeyName).ok());
    device.auth = manager();
  }

  // The note commands, with the page's arguments. create and remove are calls of the library
  // ("main"); update, load and remove_in_window are calls of the note's own window. A window that
  // holds no view of the note loads it first, as a page does before it shows a note: the library
  // its list, a note window its note.
  nlohmann::json create(Device& device, nlohmann::json request) {
    auto decoded = decode_argument<CreateNoteCommand>(nlohmann::json{{"request", request}}.dump(), "create_note",
                                                      "request");
    EXPECT_TRUE(decoded.ok()) << decoded.error().message();
    auto note = create_note(runtime_, *device.db, CallingWindow::arriving(*device.views, kLibrary),
                            std::move(decoded).value());
    EXPECT_TRUE(note.ok()) << note.error().chain();
    return note.ok() ? nlohmann::json::parse(write_note_response(*note)) : nlohmann::json();
  }
  // The answer as the page receives it: the note, with "conflictCopy" when the save went into one.
  // The window then tells the others, and the library loads its list again, as the page's does.
  nlohmann::json update(Device& device, nlohmann::json request) {
    const std::string id = request.value("id", "");
    shows(device, window_of(id), id);
    nlohmann::json answer = update(device, CallingWindow::arriving(*device.views, window_of(id)), std::move(request));
    list(device);
    return answer;
  }
  // The same for a call that arrived as `window` held then: a call sent before an earlier answer.
  nlohmann::json update(Device& device, const CallingWindow& window, nlohmann::json request) {
    auto decoded = decode_argument<UpdateNoteCommand>(nlohmann::json{{"request", request}}.dump(), "update_note",
                                                      "request");
    EXPECT_TRUE(decoded.ok()) << decoded.error().message();
    auto saved = update_note(runtime_, *device.db, window, std::move(decoded).value());
    EXPECT_TRUE(saved.ok()) << saved.error().chain();
    return saved.ok() ? nlohmann::json::parse(write_saved_note(*saved)) : nlohmann::json();
  }
  // get_note, as a note window loads its note when it opens.
  nlohmann::json load(Device& device, const std::string& id) {
    auto note = get_note(runtime_, *device.db, CallingWindow::arriving(*device.views, window_of(id)), id);
    EXPECT_TRUE(note.ok()) << note.error().chain();
    if (!note.ok() || !note->has_value()) return nlohmann::json();
    return nlohmann::json::parse(write_note_response(**note));
  }
  // get_all_notes, as the library loads its list.
  std::vector<db::Note> list(Device& device) {
    auto listed = get_all_notes(runtime_, *device.db, CallingWindow::arriving(*device.views, kLibrary));
    EXPECT_TRUE(listed.ok()) << listed.error().chain();
    return listed.ok() ? *listed : std::vector<db::Note>{};
  }
  void remove(Device& device, const std::string& id) { EXPECT_EQ(try_remove_from(device, kLibrary, id), ""); }
  void remove_in_window(Device& device, const std::string& id) {
    EXPECT_EQ(try_remove_from(device, window_of(id), id), "");
  }
  // The rejection's text, or "" when the note was deleted.
  std::string try_remove_from(Device& device, const std::string& window, const std::string& id) {
    shows(device, window, id);
    Status removed = delete_note(runtime_, *device.db, CallingWindow::arriving(*device.views, window), id);
    return removed.ok() ? "" : removed.error().message();
  }
  // Loads what `window` shows unless it shows the note already.
  void shows(Device& device, const std::string& window, const std::string& id) {
    const auto now = device.views->arrive(window);
    if (now.view_of(id) != nullptr || (now.held && now.held->list)) return;
    if (window == kLibrary) {
      list(device);
    } else {
      load(device, id);
    }
  }

  // The two sync commands. After a run the library loads its list again, as the page's does, unless
  // the case needs a library that has not yet.
  SyncAnswer sync(Device& device, bool library_reloads = true) {
    SyncCommandSettings with = settings_;
    auto answer = trigger_sync(*device.db, device.auth, device.run_state, with);
    if (library_reloads) list(device);
    if (!answer.ok()) return SyncAnswer{std::nullopt, answer.error().message()};
    const nlohmann::json value = nlohmann::json::parse(*answer);
    sync::SyncResult result{value.at("notes_pulled"), value.at("notes_pushed"), value.at("conflicts"),
                            value.at("errors")};
    return SyncAnswer{result, ""};
  }
  // A sync that must answer a result.
  sync::SyncResult synced(Device& device) {
    SyncAnswer answer = sync(device);
    EXPECT_TRUE(answer.result.has_value()) << device.label << ": " << answer.error;
    return answer.result.value_or(sync::SyncResult{});
  }
  int32_t pending_count(Device& device) {
    auto answer = get_sync_state(*device.db, *device.auth);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() ? nlohmann::json::parse(*answer).at("pending_count").get<int32_t>() : -1;
  }

  // What a device holds.
  std::vector<db::Note> notes(Device& device) {
    auto listed = db::list_notes(*device.db);
    EXPECT_TRUE(listed.ok());
    std::vector<db::Note> sorted = listed.ok() ? *listed : std::vector<db::Note>{};
    std::sort(sorted.begin(), sorted.end(), [](const db::Note& l, const db::Note& r) { return l.id < r.id; });
    return sorted;
  }
  std::optional<db::Note> note(Device& device, const std::string& id) {
    auto found = db::find_note(*device.db, id);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::nullopt;
  }
  // The outbox, oldest first, as "operation note_id retry_count" (with " parked" when parked).
  std::vector<std::string> outbox(Device& device) {
    return device.db->locked([](db::Connection& c) {
      std::vector<std::string> rows;
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(c.handle(),
                         "SELECT operation || ' ' || note_id || ' ' || retry_count || "
                         "CASE next_attempt_at WHEN 'parked' THEN ' parked' ELSE '' END "
                         "FROM pending_mutations ORDER BY created_at, rowid",
                         -1, &statement, nullptr);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
      sqlite3_finalize(statement);
      return rows;
    });
  }
  // The last error of the note's first entry.
  std::string last_error(Device& device, const std::string& note_id) {
    return device.db->locked([&](db::Connection& c) {
      sqlite3_stmt* statement = nullptr;
      std::string text;
      sqlite3_prepare_v2(c.handle(),
                         "SELECT IFNULL(last_error, '') FROM pending_mutations WHERE note_id = ?1 "
                         "ORDER BY created_at, rowid LIMIT 1",
                         -1, &statement, nullptr);
      sqlite3_bind_text(statement, 1, note_id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      sqlite3_finalize(statement);
      return text;
    });
  }
  std::optional<std::string> last_sync_at(Device& device) { return metadata(device, sync::kLastSyncAt); }
  std::optional<std::string> metadata(Device& device, std::string_view key_name) {
    auto value = db::get_metadata(*device.db, key_name);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
  }
  // Time passes: every backed-off entry is due again.
  void make_due(Device& device) {
    device.db->locked([](db::Connection& c) {
      ASSERT_EQ(sqlite3_exec(c.handle(),
                             "UPDATE pending_mutations SET next_attempt_at = created_at "
                             "WHERE next_attempt_at != 'parked'",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    });
  }

  // The service's notes, soft-deleted ones left out, by id.
  std::vector<api::ApiNote> service_notes() {
    std::vector<api::ApiNote> listed;
    for (api::ApiNote& note : service_.notes()) {
      if (!note.deleted_at) listed.push_back(std::move(note));
    }
    std::sort(listed.begin(), listed.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
    return listed;
  }

  // The device holds exactly the service's notes, every one "synced" with its fields, version and
  // items, sends nothing, and has pulled.
  void expect_mirrors(Device& device) {
    SCOPED_TRACE(device.label);
    std::vector<db::Note> local = notes(device);
    std::vector<api::ApiNote> remote = service_notes();
    ASSERT_EQ(local.size(), remote.size());
    for (size_t i = 0; i < local.size(); ++i) {
      SCOPED_TRACE(remote[i].id);
      EXPECT_EQ(local[i].id, remote[i].id);
      EXPECT_EQ(local[i].type, remote[i].note_type);
      EXPECT_EQ(local[i].title, remote[i].title);
      EXPECT_EQ(local[i].content, remote[i].content);
      EXPECT_EQ(local[i].color, remote[i].color);
      EXPECT_EQ(local[i].pinned, remote[i].pinned);
      EXPECT_EQ(local[i].archived, remote[i].archived);
      EXPECT_EQ(local[i].version, remote[i].version);
      EXPECT_EQ(local[i].sync_state, "synced");
      std::vector<api::ApiChecklistItem> items;
      for (const db::ChecklistItem& item : local[i].checklist_items) {
        items.push_back({item.id, item.text, item.completed, item.position});
      }
      EXPECT_EQ(items, remote[i].checklist_items);
    }
    EXPECT_THAT(outbox(device), ::testing::IsEmpty());
    EXPECT_EQ(pending_count(device), 0);
    EXPECT_TRUE(last_sync_at(device).has_value());
  }

  // Requests the service received, as "METHOD path".
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    for (const fakes::RecordedRequest& request : service_.journal()) {
      lines.push_back(request.method + " " + request.api_path());
    }
    return lines;
  }

  runtime::Runtime runtime_{2, 8};
  fakes::NotesService service_;
  SyncCommandSettings settings_;
  Device a_{"device A"};
  Device b_{"device B"};
};

inline sync::SyncResult counts(uint64_t pulled, uint64_t pushed, uint64_t conflicts,
                               std::vector<std::string> errors = {}) {
  return sync::SyncResult{pulled, pushed, conflicts, std::move(errors)};
}

}  // namespace vellumark::commands
