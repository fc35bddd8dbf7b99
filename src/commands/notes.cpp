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

// Queues the change for the notes web service, due at once, on the connection of the change itself.
Status queue_pending_mutation(db::Connection& connection, const std::string& note_id, std::string operation,
                              std::string payload, int32_t version) {
  std::string now = runtime::now_timestamp();
  return db::enqueue_mutation(connection, db::PendingMutation{runtime::new_uuid(), note_id, std::move(operation),
                                                              std::move(payload), version, 0, std::nullopt, now, now});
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

Result<std::optional<NoteResponse>> get_note(runtime::Runtime& runtime, const db::Database& db, std::string note_id) {
  auto note = runtime.run_blocking([&]() -> Result<std::optional<db::Note>> {
    auto stale =
        db.locked([&](db::Connection& connection) { return sync::versions::window_is_stale(connection, note_id); });
    if (!stale.ok()) return std::move(stale).error();
    if (!*stale) return db::find_note(db, note_id);
    // The read and the end of the mark share one transaction: the window holds exactly what was read.
    auto loaded = db.transaction(db::TransactionBehavior::immediate,
                                 [&](db::Connection& connection) -> Result<std::optional<db::Note>> {
                                   auto found = db::find_note(connection, note_id);
                                   if (!found.ok()) return found;
                                   VM_TRY(sync::versions::window_loaded(connection, note_id));
                                   return found;
                                 });
    if (loaded.ok()) return loaded;
    // Left marked, the window's saves go into conflict copies: nothing is lost, and the note still opens.
    log::warn(log::target::kApp, "Note {} loaded without clearing its window mark: {}", note_id,
              loaded.error().message());
    return db::find_note(db, note_id);
  });
  if (!note.ok()) return std::move(note).error();
  if (!note->has_value()) return std::optional<NoteResponse>();
  return std::optional<NoteResponse>(to_note_response(std::move(**note)));
}

Result<NoteResponse> update_note(runtime::Runtime& runtime, const db::Database& db, UpdateNoteCommand request) {
  std::string payload;
  VM_TRY(api::write_api_update_note_request(
      api::ApiUpdateNoteRequest{request.title, request.content, request.color, request.pinned, request.archived,
                                request.deleted_at, request.version, to_api_items(request.checklist_items)},
      payload));

  // The note is read and written in one immediate transaction, so two updates of one note never
  // merge over the same stored state, nothing else can slip between the change and its entry, and
  // the answer is the note as this change left it.
  return runtime.run_blocking([&]() -> Result<NoteResponse> {
    return db.transaction(
        db::TransactionBehavior::immediate, kUpsertFailed, [&](db::Connection& connection) -> Result<NoteResponse> {
          auto stored = db::find_note(connection, request.id);
          if (!stored.ok()) return std::move(stored).error();
          if (!stored->has_value()) return Error("Note not found");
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

          auto stale = sync::versions::window_is_stale(connection, request.id);
          if (!stale.ok()) return std::move(stale).error();
          if (*stale) {
            log::warn(log::target::kSync, "Keeping a save of note {} from a window that missed a change as a copy",
                      request.id);
            auto copy = sync::write_conflict_copy(connection, note);
            if (!copy.ok()) return std::move(copy).error();
            return to_note_response(std::move(**stored));
          }

          note.version = sync::versions::after_save(request.version);
          note.sync_state = "pending";
          note.updated_at = runtime::now_timestamp();
          VM_TRY(db::upsert_note(connection, note));
          if (request.checklist_items)
            VM_TRY(db::replace_checklist_items(connection, request.id, note.checklist_items));
          VM_TRY(queue_pending_mutation(connection, request.id, "update", std::move(payload), request.version));
          auto written = db::find_note(connection, request.id);
          if (!written.ok()) return std::move(written).error();
          if (!written->has_value()) return Error("Failed to retrieve updated note");
          return to_note_response(std::move(**written));
        });
  });
}

Status delete_note(runtime::Runtime& runtime, const db::Database& db, std::string note_id) {
  return runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::immediate, kDeleteFailed, [&](db::Connection& connection) -> Status {
      auto stored = db::find_note(connection, note_id);
      if (!stored.ok()) return std::move(stored).error();
      if (!stored->has_value()) return Error("Note not found");
      const int32_t version = (*stored)->version;
      VM_TRY(db::remove_note(connection, note_id));
      return queue_pending_mutation(connection, note_id, "delete", "{}", version);
    });
  });
}

}  // namespace vellumark::commands
