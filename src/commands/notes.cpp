#include "commands/notes.h"

#include "api/records.h"
#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "sync/apply.h"
#include "sync/versions.h"

namespace vellumark::commands {
namespace {

// A change that cannot begin or commit (a lock held elsewhere, a full disk, the files gone) fails
// as the step of the store it belongs to.
constexpr std::string_view kUpsertFailed = "Failed to upsert note";
constexpr std::string_view kDeleteFailed = "Failed to delete note";

std::optional<std::vector<api::ApiChecklistItem>> to_api_items(
    const std::optional<std::vector<ChecklistItemResponse>>& items) {
  if (!items) return std::nullopt;
  std::vector<api::ApiChecklistItem> converted;
  converted.reserve(items->size());
  for (const ChecklistItemResponse& item : *items) {
    converted.push_back(api::ApiChecklistItem{item.id, item.text, item.completed, item.position});
  }
  return converted;
}

// Queues the change for the notes web service, due at once, on the connection of the change itself:
// with no account named, the store gives it to whoever is signed in now.
Status queue_pending_mutation(db::Connection& connection, const std::string& note_id, std::string operation,
                              std::string payload, int32_t version) {
  std::string now = runtime::now_timestamp();
  return db::enqueue_mutation(
      connection, db::PendingMutation{runtime::new_uuid(), note_id, std::move(operation), std::move(payload), version,
                                      0, std::nullopt, now, now, std::nullopt});
}

// Reads the note back after a change; `missing` when it is gone by then.
Result<NoteResponse> read_back(runtime::Runtime& runtime, const db::Database& db, std::string id, const char* missing) {
  auto note = fetch_note_response(runtime, db, std::move(id));
  if (!note.ok()) return std::move(note).error();
  if (!note->has_value()) return Error(missing);
  return std::move(**note);
}

}  // namespace

Result<std::vector<db::Note>> get_all_notes(runtime::Runtime& runtime, const db::Database& db) {
  return runtime.run_blocking([db] { return db::list_notes(db); });
}

Result<std::optional<NoteResponse>> fetch_note_response(runtime::Runtime& runtime, const db::Database& db,
                                                        std::string id) {
  auto note = runtime.run_blocking([db, id = std::move(id)] { return db::find_note(db, id); });
  if (!note.ok()) return std::move(note).error();
  if (!note->has_value()) return std::optional<NoteResponse>();
  return std::optional<NoteResponse>(to_note_response(std::move(**note)));
}

Result<NoteResponse> create_note(runtime::Runtime& runtime, const db::Database& db, CreateNoteCommand request) {
  std::string id = request.id ? *request.id : runtime::new_uuid();

  std::string payload;
  VM_TRY(api::write_api_create_note_request(
      api::ApiCreateNoteRequest{id, request.type, request.title, request.content, request.color,
                                to_api_items(request.checklist_items)},
      payload));

  db::Note note;
  note.id = id;
  note.type = std::move(request.type);
  note.title = std::move(request.title);
  note.content = std::move(request.content);
  note.color = std::move(request.color);
  note.version = 1;
  note.sync_state = "pending";
  note.created_at = runtime::now_timestamp();
  note.updated_at = runtime::now_timestamp();

  Status written = runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::deferred, kUpsertFailed, [&](db::Connection& connection) -> Status {
      VM_TRY(db::upsert_note(connection, note));
      if (request.checklist_items) {
        VM_TRY(
            db::replace_checklist_items(connection, id, to_checklist_items(std::move(*request.checklist_items), id)));
      }
      return queue_pending_mutation(connection, id, "create", std::move(payload), 1);
    });
  });
  VM_TRY(written);
  return read_back(runtime, db, id, "Failed to retrieve created note");
}

CallingWindow CallingWindow::arriving(sync::versions::WindowViews& views, std::string label) {
  auto held = views.held_by(label);
  return CallingWindow{views, std::move(label), std::move(held)};
}

std::optional<sync::versions::WindowView> CallingWindow::view_of(std::string_view note_id) const {
  const auto found = held.find(note_id);
  if (found == held.end()) return std::nullopt;
  return found->second;
}

Result<std::optional<NoteResponse>> get_note(runtime::Runtime& runtime, const db::Database& db,
                                             const CallingWindow& window, std::string note_id) {
  struct Loaded {
    std::optional<db::Note> note;
    int32_t overwrites = 0;
  };
  // The note and its count are read in one transaction: the view is exactly what was read.
  auto loaded = runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::deferred, [&](db::Connection& connection) -> Result<Loaded> {
      auto note = db::find_note(connection, note_id);
      if (!note.ok()) return std::move(note).error();
      if (!note->has_value()) return Loaded{};
      auto overwrites = sync::versions::overwrite_count(connection, note_id);
      if (!overwrites.ok()) return std::move(overwrites).error();
      return Loaded{std::move(*note), *overwrites};
    });
  });
  if (!loaded.ok()) return std::move(loaded).error();
  if (!loaded->note) return std::optional<NoteResponse>();
  window.views.record(window.label, note_id, {loaded->overwrites});
  return std::optional<NoteResponse>(to_note_response(std::move(*loaded->note)));
}

Result<SavedNote> update_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                              UpdateNoteCommand request) {
  std::string payload;
  VM_TRY(api::write_api_update_note_request(
      api::ApiUpdateNoteRequest{request.title, request.content, request.color, request.pinned, request.archived,
                                request.deleted_at, request.version, to_api_items(request.checklist_items)},
      payload));

  const std::optional<sync::versions::WindowView> view = window.view_of(request.id);
  struct Written {
    SavedNote saved;
    int32_t overwrites = 0;
  };
  // The note is read and written in one immediate transaction, so two updates of one note never
  // merge over the same stored state, nothing else can slip between the change and its entry, and
  // the answer is the note as this change left it.
  auto written = runtime.run_blocking([&]() -> Result<Written> {
    return db.transaction(
        db::TransactionBehavior::immediate, kUpsertFailed, [&](db::Connection& connection) -> Result<Written> {
          auto stored = db::find_note(connection, request.id);
          if (!stored.ok()) return std::move(stored).error();
          if (!stored->has_value()) return Error("Note not found");
          auto overwrites = sync::versions::overwrite_count(connection, request.id);
          if (!overwrites.ok()) return std::move(overwrites).error();
          db::Note note = **stored;
          if (request.title) note.title = *request.title;
          if (request.content) note.content = *request.content;
          if (request.color) note.color = *request.color;
          if (request.pinned) note.pinned = *request.pinned;
          if (request.archived) note.archived = *request.archived;
          if (request.deleted_at.clears()) note.deleted_at.reset();
          if (request.deleted_at.sets()) note.deleted_at = request.deleted_at.value();
          if (request.checklist_items) {
            note.checklist_items = to_checklist_items(std::move(*request.checklist_items), request.id);
          }

          if (sync::versions::is_behind(view, *overwrites)) {
            log::warn(log::target::kSync, "Keeping a save of note {} from a window that missed a change as a copy",
                      request.id);
            auto copy = sync::write_conflict_copy(connection, note);
            if (!copy.ok()) return std::move(copy).error();
            SavedNote saved{to_note_response(std::move(**stored)),
                            SavedNote::Copy{std::move(copy).value(), sync::conflict_copy_title(note.title)}};
            return Written{std::move(saved), *overwrites};
          }

          note.version = sync::versions::after_save(request.version);
          note.sync_state = "pending";
          note.updated_at = runtime::now_timestamp();
          VM_TRY(db::upsert_note(connection, note));
          if (request.checklist_items)
            VM_TRY(db::replace_checklist_items(connection, request.id, note.checklist_items));
          VM_TRY(queue_pending_mutation(connection, request.id, "update", std::move(payload), request.version));
          auto after = db::find_note(connection, request.id);
          if (!after.ok()) return std::move(after).error();
          if (!after->has_value()) return Error("Failed to retrieve updated note");
          return Written{SavedNote{to_note_response(std::move(**after)), std::nullopt}, *overwrites};
        });
  });
  if (!written.ok()) return std::move(written).error();
  // Only a committed answer moves the window's view: after a failed save it still holds what it held.
  window.views.record(window.label, request.id, {written->overwrites});
  return std::move(written->saved);
}

Status delete_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                   std::string note_id) {
  const std::optional<sync::versions::WindowView> view = window.view_of(note_id);
  return runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::immediate, kDeleteFailed, [&](db::Connection& connection) -> Status {
      auto stored = db::find_note(connection, note_id);
      if (!stored.ok()) return std::move(stored).error();
      if (!stored->has_value()) return Error("Note not found");
      auto overwrites = sync::versions::overwrite_count(connection, note_id);
      if (!overwrites.ok()) return std::move(overwrites).error();
      if (sync::versions::is_behind(view, *overwrites)) {
        log::warn(log::target::kSync, "Keeping note {}: deleted from a window that missed a change", note_id);
        return ok_status();
      }
      VM_TRY(db::remove_note(connection, note_id));
      return queue_pending_mutation(connection, note_id, "delete", "{}", (*stored)->version);
    });
  });
}

}  // namespace vellumark::commands
