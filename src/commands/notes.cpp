#include "commands/notes.h"

#include "api/records.h"
#include "commands/windows.h"
#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "sync/apply.h"
#include "sync/bodies.h"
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
// with no account named, the store gives it to whoever is signed in now. `shown` is the note as the
// window that made the change showed it, when a window made it from the note as stored: kept beside
// the entry, it lets the sync tell a refusal caused only by changes that showed nothing.
Status queue_pending_mutation(db::Connection& connection, const std::string& note_id, std::string operation,
                              std::string payload, int32_t version, const db::Note* shown = nullptr) {
  std::string now = runtime::now_timestamp();
  db::PendingMutation entry{runtime::new_uuid(), note_id, std::move(operation), std::move(payload), version, 0,
                            std::nullopt, now, now, std::nullopt};
  VM_TRY(db::enqueue_mutation(connection, entry));
  if (shown == nullptr) return ok_status();
  std::string base;
  VM_TRY(api::write_api_update_note_request(sync::update_body(*shown, version), base));
  return db::set_mutation_base(connection, entry.id, base);
}

}  // namespace

Result<std::vector<db::Note>> get_all_notes(runtime::Runtime& runtime, const db::Database& db,
                                            const CallingWindow& window) {
  if (is_note_window(window.arrival.window)) return runtime.run_blocking([db] { return db::list_notes(db); });
  // The notes and the last stamp given are read at one moment: the view is exactly what was listed.
  auto listed = runtime.run_blocking([db] { return db::list_stamped_notes(db); });
  if (!listed.ok()) return std::move(listed).error();
  window.views.record_list(window.arrival, listed->last_stamp);
  return std::move(listed->notes);
}

Result<std::optional<NoteResponse>> fetch_note_response(runtime::Runtime& runtime, const db::Database& db,
                                                        std::string id) {
  auto note = runtime.run_blocking([db, id = std::move(id)] { return db::find_note(db, id); });
  if (!note.ok()) return std::move(note).error();
  if (!note->has_value()) return std::optional<NoteResponse>();
  return std::optional<NoteResponse>(to_note_response(std::move(**note)));
}

namespace {

// The note as a change left it, and its stamp then: what the calling window is answered with.
struct Answered {
  db::Note note;
  int64_t stamp = 0;
};

// Reads the note back after a change, in the change's transaction; `missing` when it is gone.
Result<Answered> read_back(db::Connection& connection, std::string_view id, const char* missing) {
  auto note = db::find_note(connection, id);
  if (!note.ok()) return std::move(note).error();
  if (!note->has_value()) return Error(missing);
  auto stamp = sync::versions::stamp_of(connection, id);
  if (!stamp.ok()) return std::move(stamp).error();
  return Answered{std::move(**note), stamp->value_or(0)};
}

// Writes the note with its items and queues its create: the note is new to the store, or made
// again under its id.
Status write_created(db::Connection& connection, const db::Note& note, std::string payload) {
  auto written = sync::versions::write_note(connection, note);
  if (!written.ok()) return std::move(written).error();
  return queue_pending_mutation(connection, note.id, "create", std::move(payload), 1);
}

}  // namespace

Result<NoteResponse> create_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                                 CreateNoteCommand request) {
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
  if (request.checklist_items) note.checklist_items = to_checklist_items(std::move(*request.checklist_items), id);

  auto written = runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::immediate, kUpsertFailed,
                          [&](db::Connection& connection) -> Result<Answered> {
                            VM_TRY(write_created(connection, note, std::move(payload)));
                            return read_back(connection, id, "Failed to retrieve created note");
                          });
  });
  if (!written.ok()) return std::move(written).error();
  window.views.record(window.arrival, id, {written->stamp, nullptr});
  return to_note_response(std::move(written->note));
}

CallingWindow CallingWindow::arriving(sync::versions::WindowViews& views, std::string_view label) {
  return CallingWindow{views, views.arrive(label)};
}

Result<std::optional<NoteResponse>> get_note(runtime::Runtime& runtime, const db::Database& db,
                                             const CallingWindow& window, std::string note_id) {
  // The note and its stamp are read in one transaction: the view is exactly what was read.
  auto loaded = runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::deferred,
                          [&](db::Connection& connection) -> Result<std::optional<Answered>> {
                            auto note = db::find_note(connection, note_id);
                            if (!note.ok()) return std::move(note).error();
                            if (!note->has_value()) return std::optional<Answered>();
                            auto stamp = sync::versions::stamp_of(connection, note_id);
                            if (!stamp.ok()) return std::move(stamp).error();
                            return std::optional<Answered>(Answered{std::move(**note), stamp->value_or(0)});
                          });
  });
  if (!loaded.ok()) return std::move(loaded).error();
  if (!loaded->has_value()) return std::optional<NoteResponse>();
  auto shown = std::make_shared<const db::Note>(std::move((*loaded)->note));
  window.views.record(window.arrival, note_id, {(*loaded)->stamp, shown});
  return std::optional<NoteResponse>(to_note_response(*shown));
}

namespace {

// The request's present fields over `note`.
db::Note merged(db::Note note, const UpdateNoteCommand& request) {
  if (request.title) note.title = *request.title;
  if (request.content) note.content = *request.content;
  if (request.color) note.color = *request.color;
  if (request.pinned) note.pinned = *request.pinned;
  if (request.archived) note.archived = *request.archived;
  if (request.deleted_at.clears()) note.deleted_at.reset();
  if (request.deleted_at.sets()) note.deleted_at = request.deleted_at.value();
  if (request.checklist_items) note.checklist_items = to_checklist_items(*request.checklist_items, note.id);
  return note;
}

// The note the window showed, removed since, written again under its id with the request's fields:
// an edit beats a delete. While the service still holds the note (it was seen there, deleted or not)
// it is brought back there by an update that clears its deletion time and carries every field, made
// from the version seen: a create would meet the id the service holds. A note the service no longer
// has is created again.
Result<Answered> save_again(db::Connection& connection, const db::Note& shown, const UpdateNoteCommand& request) {
  log::warn(log::target::kSync, "Saving note {} again: it was deleted elsewhere while a window showed it", request.id);
  auto seen = db::get_sync_version(connection, request.id);
  if (!seen.ok()) return std::move(seen).error();
  db::Note note = merged(shown, request);
  note.sync_state = "pending";
  note.updated_at = runtime::now_timestamp();
  std::string payload;
  if (!seen->has_value()) {
    note.version = 1;
    note.created_at = note.updated_at;
    VM_TRY(api::write_api_create_note_request(sync::create_body(note), payload));
    VM_TRY(write_created(connection, note, std::move(payload)));
  } else {
    const int32_t from = (*seen)->server_version;
    note.version = sync::versions::after_save(from);
    api::ApiUpdateNoteRequest body = sync::update_body(note, from);
    // Deleted there: the note comes back unless the save itself deletes it.
    if (!note.deleted_at) body.deleted_at = json::Patch<std::string>::clear();
    VM_TRY(api::write_api_update_note_request(body, payload));
    auto written = sync::versions::write_note(connection, note);
    if (!written.ok()) return std::move(written).error();
    VM_TRY(queue_pending_mutation(connection, note.id, "update", std::move(payload), from));
  }
  return read_back(connection, note.id, "Failed to retrieve updated note");
}

// The request's present fields as the update body the outbox keeps, made from `version`.
Result<std::string> update_payload(const UpdateNoteCommand& request, int32_t version) {
  std::string payload;
  VM_TRY(api::write_api_update_note_request(
      api::ApiUpdateNoteRequest{request.title, request.content, request.color, request.pinned, request.archived,
                                request.deleted_at, version, to_api_items(request.checklist_items)},
      payload));
  return payload;
}

}  // namespace

Result<SavedNote> update_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                              UpdateNoteCommand request) {
  const sync::versions::WindowView* view = window.arrival.view_of(request.id);
  struct Written {
    Answered answered;
    std::optional<SavedNote::Copy> copy;
    bool restored = false;
  };
  // The note is read and written in one immediate transaction, so two updates of one note never
  // merge over the same stored state, nothing else can slip between the change and its entry, and
  // the answer is the note as this change left it.
  auto written = runtime.run_blocking([&]() -> Result<Written> {
    return db.transaction(
        db::TransactionBehavior::immediate, kUpsertFailed, [&](db::Connection& connection) -> Result<Written> {
          auto stamp = sync::versions::stamp_of(connection, request.id);
          if (!stamp.ok()) return std::move(stamp).error();
          const sync::versions::Standing standing = window.arrival.standing(request.id, *stamp);
          if (standing == sync::versions::Standing::unknown) return Error("Note not found");
          if (standing == sync::versions::Standing::removed) {
            auto saved = save_again(connection, *view->shown, request);
            if (!saved.ok()) return std::move(saved).error();
            return Written{std::move(saved).value(), std::nullopt, true};
          }
          auto stored = read_back(connection, request.id, "Note not found");
          if (!stored.ok()) return std::move(stored).error();
          const bool current = standing == sync::versions::Standing::current;
          // A Save that changes nothing of what the window showed writes nothing, wherever the window
          // stands: no copy of what it never changed, no version for the service to move. The window
          // is answered with the note as stored.
          const db::Note* shown = current ? &stored->note : view != nullptr ? view->shown.get() : nullptr;
          if (shown != nullptr && sync::versions::shows_the_same(*shown, merged(*shown, request))) {
            return Written{std::move(stored).value(), std::nullopt, false};
          }
          if (!current) {
            log::warn(log::target::kSync, "Keeping a save of note {} from a window that missed a change as a copy",
                      request.id);
            const db::Note note = merged(stored->note, request);
            auto copy = sync::write_conflict_copy(connection, note);
            if (!copy.ok()) return std::move(copy).error();
            return Written{std::move(stored).value(),
                           SavedNote::Copy{std::move(copy).value(), sync::conflict_copy_title(note.title)}, false};
          }
          // The window shows the note as stored, whose version may have moved on since the page was
          // answered (a pull that changed nothing it shows): the change follows what is stored.
          const int32_t from = stored->note.version;
          auto payload = update_payload(request, from);
          if (!payload.ok()) return std::move(payload).error();
          const db::Note shown_before = stored->note;
          db::Note note = merged(std::move(stored->note), request);
          note.version = sync::versions::after_save(from);
          note.sync_state = "pending";
          note.updated_at = runtime::now_timestamp();
          auto stamped = sync::versions::write_note(connection, note);
          if (!stamped.ok()) return std::move(stamped).error();
          VM_TRY(queue_pending_mutation(connection, request.id, "update", std::move(payload).value(), from,
                                        &shown_before));
          auto after = read_back(connection, request.id, "Failed to retrieve updated note");
          if (!after.ok()) return std::move(after).error();
          return Written{std::move(after).value(), std::nullopt, false};
        });
  });
  if (!written.ok()) return std::move(written).error();
  // Only a committed answer moves the window's view: after a failed save it still holds what it held.
  auto shown = std::make_shared<const db::Note>(std::move(written->answered.note));
  window.views.record(window.arrival, request.id, {written->answered.stamp, shown});
  return SavedNote{to_note_response(*shown), std::move(written->copy), written->restored};
}

Status delete_note(runtime::Runtime& runtime, const db::Database& db, const CallingWindow& window,
                   std::string note_id) {
  Status deleted = runtime.run_blocking([&] {
    return db.transaction(db::TransactionBehavior::immediate, kDeleteFailed, [&](db::Connection& connection) -> Status {
      auto stored = db::find_note(connection, note_id);
      if (!stored.ok()) return std::move(stored).error();
      if (!stored->has_value()) return Error("Note not found");
      auto stamp = sync::versions::stamp_of(connection, note_id);
      if (!stamp.ok()) return std::move(stamp).error();
      if (window.arrival.standing(note_id, *stamp) != sync::versions::Standing::current) {
        log::warn(log::target::kSync, "Keeping note {}: deleted from a window that missed a change", note_id);
        return Error(std::string(kNotDeletedChangedElsewhere));
      }
      VM_TRY(db::remove_note(connection, note_id));
      return queue_pending_mutation(connection, note_id, "delete", "{}", (*stored)->version, &**stored);
    });
  });
  if (deleted.ok()) window.views.record_deleted(window.arrival, note_id);
  return deleted;
}

}  // namespace vellumark::commands
