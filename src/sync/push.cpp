// The push: due outbox entries sent one after another, each settled in the store in the same
// transaction that removes it.
#include <fmt/format.h>

#include <utility>

#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "sync/apply.h"
#include "sync/backoff.h"
#include "sync/bodies.h"
#include "sync/engine.h"

namespace vellumark::sync {
namespace {

// A refusal that brings an entry to this many failed attempts parks it: it would never succeed,
// and it would hold back its note's later changes for ever.
constexpr int32_t kParkAfterAttempts = 5;

constexpr std::string_view kWriteFailed = "Failed to upsert note";

MutationOutcome outcome(MutationStatus status) { return MutationOutcome{status, std::nullopt}; }
MutationOutcome failed(MutationStatus status, Error error) { return MutationOutcome{status, std::move(error)}; }
MutationOutcome stopped() { return outcome(MutationStatus::stopped); }

// A store failure is this device's, not the change's: tried again later, never parked.
MutationOutcome store_failed(Error error) { return failed(MutationStatus::transient, std::move(error)); }

MutationOutcome request_failed(api::ApiError error, const std::stop_token& stop) {
  // A request ended by the stop token leaves its entry as it was.
  if (stop.stop_requested()) return stopped();
  switch (error.kind) {
    case api::ApiErrorKind::auth:
      return failed(MutationStatus::auth, std::move(error.error));
    case api::ApiErrorKind::transient:
    // A missing collection is the service's fault, not this change's.
    case api::ApiErrorKind::not_found:
      return failed(MutationStatus::transient, std::move(error.error));
    case api::ApiErrorKind::conflict:
    case api::ApiErrorKind::refused:
      break;
  }
  return failed(MutationStatus::refused, std::move(error.error));
}

// The version an update or delete is sent with. An entry queued right after this device's own last
// accepted change (from its version or the one the service gave it) follows that change, so it goes
// with the service's version last seen here; any other entry was made from an older view of the
// note and keeps its own, so the service's check turns it into a conflict.
Result<int32_t> version_to_send(const SyncEngine& engine, const db::PendingMutation& entry, int32_t carried) {
  auto record = db::get_sync_version(engine.metadata, entry.note_id);
  if (!record.ok()) return std::move(record).error();
  if (!record->has_value() || !(*record)->pushed_version) return carried;
  const int64_t pushed = *(*record)->pushed_version;
  if (entry.version == pushed || entry.version == pushed + 1) return (*record)->server_version;
  return carried;
}

// The service has the change: the entry goes, the record follows the answer, and the answer is
// written over the note unless a later change of it is still queued (its own answer comes later).
MutationOutcome accept(const SyncEngine& engine, const db::PendingMutation& entry, const api::ApiNote& answer) {
  Status written = engine.note_rows.transaction(
      db::TransactionBehavior::immediate, kWriteFailed, [&](db::Connection& connection) -> Status {
        VM_TRY(db::dequeue_mutation(connection, entry.id));
        auto later = db::count_note_mutations(connection, entry.note_id);
        if (!later.ok()) return std::move(later).error();
        if (!*later) return apply_server_note(connection, answer, entry.version);
        return db::set_sync_version(connection, db::SyncVersion{entry.note_id, answer.version, entry.version});
      });
  if (!written.ok()) return store_failed(std::move(written).error());
  return outcome(MutationStatus::pushed);
}

// A refused change of a note deleted here since: the user deleted it without having seen the
// service's newer note. The note's later entries, its delete included, carry versions made on top of
// the refused change, which the service may by chance hold for that newer note; sent, they would
// land over it unseen. So the newer note wins, as it does over a delete: it comes back here, and
// only a note the service deleted too keeps its delete.
Status settle_deleted_here(db::Connection& connection, const std::string& note_id, const api::ApiNote& server) {
  if (server.deleted_at) return db::dequeue_note_edits(connection, note_id);
  VM_TRY(db::dequeue_note_mutations(connection, note_id));
  return apply_server_note(connection, server);
}

// The local text against the service's newer note: the service's note here, ours in a copy.
MutationOutcome settle_conflict(const SyncEngine& engine, const db::PendingMutation& entry,
                                const api::ApiNote& server) {
  log::warn(log::target::kSync, "Conflict detected for note {}", server.id);
  Status written = engine.note_rows.transaction(
      db::TransactionBehavior::immediate, kWriteFailed, [&](db::Connection& connection) -> Status {
        auto copy = handle_conflict(connection, server);
        if (!copy.ok()) return std::move(copy).error();
        if (!copy->has_value()) VM_TRY(settle_deleted_here(connection, entry.note_id, server));
        return db::dequeue_mutation(connection, entry.id);
      });
  if (!written.ok()) return store_failed(std::move(written).error());
  return outcome(MutationStatus::conflict);
}

bool same_items(const std::optional<std::vector<api::ApiChecklistItem>>& sent, const api::ApiNote& server) {
  return !sent || *sent == server.checklist_items;
}

// Whether the service's note already holds every key the entry carries: then the change reached
// it before, and only its answer was lost.
bool already_applied(const api::ApiCreateNoteRequest& sent, const api::ApiNote& server) {
  return (!sent.id || *sent.id == server.id) && sent.type == server.note_type && sent.title == server.title &&
         sent.content == server.content && sent.color == server.color && same_items(sent.checklist_items, server);
}

bool already_applied(const api::ApiUpdateNoteRequest& sent, const api::ApiNote& server) {
  const auto same = [](const auto& field, const auto& value) { return !field || *field == value; };
  const bool same_deletion = sent.deleted_at.keeps() ||
                             (sent.deleted_at.clears() && !server.deleted_at) ||
                             (sent.deleted_at.sets() && server.deleted_at == sent.deleted_at.value());
  return same(sent.title, server.title) && same(sent.content, server.content) && same(sent.color, server.color) &&
         same(sent.pinned, server.pinned) && same(sent.archived, server.archived) && same_deletion &&
         same_items(sent.checklist_items, server);
}

// An answer about another note than the entry's is the service's fault: written or settled, it
// would overwrite that note and charge this change to it.
bool about_another_note(const db::PendingMutation& entry, const api::ApiNote& answer) {
  return answer.id != entry.note_id;
}

MutationOutcome answered_about_another_note() {
  return failed(MutationStatus::refused, Error("The service answered with another note"));
}

template <class Body>
MutationOutcome answered(const SyncEngine& engine, const db::PendingMutation& entry, const Body& sent,
                         api::ApiResult<api::ApiNote> answer, const std::stop_token& stop) {
  if (answer.ok()) {
    if (about_another_note(entry, *answer)) return answered_about_another_note();
    return accept(engine, entry, *answer);
  }
  api::ApiError error = std::move(answer).error();
  if (error.kind == api::ApiErrorKind::conflict && error.server) {
    if (about_another_note(entry, *error.server)) return answered_about_another_note();
    if (already_applied(sent, *error.server)) return accept(engine, entry, *error.server);
    return settle_conflict(engine, entry, *error.server);
  }
  return request_failed(std::move(error), stop);
}

MutationOutcome send_create(const SyncEngine& engine, const db::PendingMutation& entry,
                            const api::ApiCreateNoteRequest& body, const std::stop_token& stop) {
  if (stop.stop_requested()) return stopped();
  auto created = engine.api->create_remote_note(body, stop);
  // Written, a note under another id would be a second note, and ours would be created again at
  // every cycle.
  if (created.ok() && created->id != entry.note_id) {
    return failed(MutationStatus::refused, Error("The service created the note under another id"));
  }
  return answered(engine, entry, body, std::move(created), stop);
}

MutationOutcome push_create(const SyncEngine& engine, const db::PendingMutation& entry, const std::stop_token& stop) {
  auto body = api::read_create_payload(entry.payload);
  if (!body.ok()) return failed(MutationStatus::refused, std::move(body).error());
  return send_create(engine, entry, *body, stop);
}

// The service no longer has the note, but this device changed it: the local edit wins, and the
// note is created again under its id with everything it holds now.
MutationOutcome create_again(const SyncEngine& engine, const db::PendingMutation& entry, const std::stop_token& stop) {
  auto note = db::find_note(engine.note_rows, entry.note_id);
  if (!note.ok()) return store_failed(std::move(note).error());
  if (!note->has_value()) {
    // Gone here too: its delete is queued behind this entry and finds nothing to delete.
    if (Status done = db::dequeue_mutation(engine.outbox, entry.id); !done.ok()) return store_failed(done.error());
    return outcome(MutationStatus::pushed);
  }
  const db::Note& local = **note;
  const api::ApiCreateNoteRequest body = create_body(local);
  if (stop.stop_requested()) return stopped();
  auto created = engine.api->create_remote_note(body, stop);
  if (created.ok() && created->id != entry.note_id) {
    return failed(MutationStatus::refused, Error("The service created the note under another id"));
  }
  // The note is there after all, so the 404 did not hold. Settled against the create body, the
  // update's other keys (its flags) would be lost; it goes again as the update it is, whose version
  // check meets whatever the service holds.
  if (!created.ok() && created.error().kind == api::ApiErrorKind::conflict) {
    return failed(MutationStatus::refused, Error("The service has the note it could not find"));
  }
  if (!created.ok() || (!local.pinned && !local.archived)) {
    return answered(engine, entry, body, std::move(created), stop);
  }

  // The create body has no flags: they follow in a PATCH of the created note.
  if (stop.stop_requested()) return stopped();
  api::ApiUpdateNoteRequest flags;
  flags.pinned = local.pinned;
  flags.archived = local.archived;
  flags.version = created->version;
  auto flagged = engine.api->update_remote_note(entry.note_id, flags, stop);
  if (!flagged.ok()) return request_failed(std::move(flagged).error(), stop);
  if (about_another_note(entry, *flagged)) return answered_about_another_note();
  return accept(engine, entry, *flagged);
}

MutationOutcome push_update(const SyncEngine& engine, const db::PendingMutation& entry, const std::stop_token& stop) {
  auto body = api::read_update_payload(entry.payload);
  if (!body.ok()) return failed(MutationStatus::refused, std::move(body).error());
  auto version = version_to_send(engine, entry, body->version);
  if (!version.ok()) return store_failed(std::move(version).error());
  body->version = *version;
  if (stop.stop_requested()) return stopped();
  auto updated = engine.api->update_remote_note(entry.note_id, *body, stop);
  if (!updated.ok() && updated.error().kind == api::ApiErrorKind::not_found) return create_again(engine, entry, stop);
  return answered(engine, entry, *body, std::move(updated), stop);
}

MutationOutcome finish_delete(const SyncEngine& engine, const db::PendingMutation& entry) {
  Status written = engine.note_rows.transaction(
      db::TransactionBehavior::immediate, "Failed to delete note", [&](db::Connection& connection) -> Status {
        VM_TRY(db::remove_note(connection, entry.note_id));
        VM_TRY(db::remove_sync_version(connection, entry.note_id));
        return db::dequeue_mutation(connection, entry.id);
      });
  if (!written.ok()) return store_failed(std::move(written).error());
  return outcome(MutationStatus::pushed);
}

MutationOutcome send_delete(const SyncEngine& engine, const db::PendingMutation& entry, const std::stop_token& stop) {
  if (stop.stop_requested()) return stopped();
  auto deleted = engine.api->delete_remote_note(entry.note_id, stop);
  if (deleted.ok() || deleted.error().kind == api::ApiErrorKind::not_found) return finish_delete(engine, entry);
  return request_failed(std::move(deleted).error(), stop);
}

// A newer edit made on another device beats this device's delete: deleting would destroy an edit
// this device never saw, while bringing the note back loses nothing.
MutationOutcome keep_newer_edit(const SyncEngine& engine, const db::PendingMutation& entry,
                                const api::ApiNote& server) {
  Status written = engine.note_rows.transaction(
      db::TransactionBehavior::immediate, kWriteFailed, [&](db::Connection& connection) -> Status {
        VM_TRY(db::dequeue_mutation(connection, entry.id));
        return apply_server_note(connection, server);
      });
  if (!written.ok()) return store_failed(std::move(written).error());
  return outcome(MutationStatus::conflict);
}

MutationOutcome push_delete(const SyncEngine& engine, const db::PendingMutation& entry, const std::stop_token& stop) {
  api::ApiUpdateNoteRequest body;
  body.deleted_at = json::Patch<std::string>::set(runtime::now_timestamp());
  auto version = version_to_send(engine, entry, entry.version);
  if (!version.ok()) return store_failed(std::move(version).error());
  body.version = *version;
  if (stop.stop_requested()) return stopped();
  auto marked = engine.api->update_remote_note(entry.note_id, body, stop);
  if (marked.ok()) {
    // Should the DELETE fail, the next attempt marks the note again with the version this mark
    // gave it, not the one the entry carries: by then another device may have created the note
    // anew under this id, back at that version, and a mark sent with it would delete that note.
    Status noted = db::set_sync_version(engine.metadata, db::SyncVersion{entry.note_id, marked->version, entry.version});
    if (!noted.ok()) return store_failed(std::move(noted).error());
    return send_delete(engine, entry, stop);
  }
  api::ApiError error = std::move(marked).error();
  if (error.kind == api::ApiErrorKind::not_found) return finish_delete(engine, entry);
  if (error.kind == api::ApiErrorKind::conflict && error.server) {
    if (about_another_note(entry, *error.server)) return answered_about_another_note();
    // Already marked: our earlier mark went through and only its answer was lost.
    if (error.server->deleted_at) return send_delete(engine, entry, stop);
    return keep_newer_edit(engine, entry, *error.server);
  }
  return request_failed(std::move(error), stop);
}

// Records a failed attempt: backed off, or parked with its note shown as "error" when a refusal
// has used up its attempts. The note keeps its content, and its later changes wait behind it.
Status record_failure(const SyncEngine& engine, const db::PendingMutation& entry, const MutationOutcome& outcome) {
  const int32_t attempts = entry.retry_count + 1;
  const std::string& message = outcome.error->message();
  if (outcome.status != MutationStatus::refused || attempts < kParkAfterAttempts) {
    return db::update_mutation_retry(engine.outbox, entry.id, attempts, message,
                                     next_attempt_time(static_cast<uint32_t>(attempts)));
  }
  return engine.outbox.transaction(
      db::TransactionBehavior::immediate, "Failed to park mutation", [&](db::Connection& connection) -> Status {
        VM_TRY(db::park_mutation(connection, entry.id, attempts, message));
        auto note = db::find_note(connection, entry.note_id);
        if (!note.ok()) return std::move(note).error();
        if (!note->has_value()) return ok_status();
        (*note)->sync_state = "error";
        return db::upsert_note(connection, **note);
      });
}

}  // namespace

MutationOutcome process_mutation(const SyncEngine& engine, const db::PendingMutation& entry, std::stop_token stop) {
  if (entry.operation == "create") return push_create(engine, entry, stop);
  if (entry.operation == "update") return push_update(engine, entry, stop);
  if (entry.operation == "delete") return push_delete(engine, entry, stop);
  return failed(MutationStatus::refused, Error(fmt::format("Unknown mutation operation: {}", entry.operation)));
}

Result<PushCounts> push_mutations(const SyncEngine& engine, std::stop_token stop) {
  auto due = db::list_due_mutations(engine.outbox);
  if (!due.ok()) return std::move(due).error();
  PushCounts counts;
  for (const db::PendingMutation& entry : *due) {
    MutationOutcome done = process_mutation(engine, entry, stop);
    switch (done.status) {
      case MutationStatus::pushed:
        ++counts.pushed;
        break;
      case MutationStatus::conflict:
        ++counts.conflicts;
        break;
      case MutationStatus::stopped:
        return Error(std::string(kSyncStopped));
      case MutationStatus::auth:
        // Without a usable sign-in every entry would fail alike: none is charged, and they are all
        // due again as soon as the user is signed in.
        return std::move(*done.error);
      case MutationStatus::transient:
      case MutationStatus::refused:
        log::error(log::target::kSync, "Failed to process mutation {}: {}", entry.id, done.error->message());
        VM_TRY(record_failure(engine, entry, done));
        break;
    }
  }
  return counts;
}

}  // namespace vellumark::sync
