// Readies the outbox for the push of the same cycle: the entries made signed out become the run's
// account's, and every pending note that has no entry gets one. The note commands queue their own
// entries; a pending note without one (written by an older version of the program, or left so by a
// failure) would otherwise never be sent.
#include <string>
#include <unordered_map>
#include <utility>

#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "sync/bodies.h"
#include "sync/engine.h"

namespace vellumark::sync {
namespace {

// A note the service has never acknowledged goes as a create under its own id; any other note as
// an update of every field. Deciding by the note's own record, not by whether any sync has run,
// keeps a note the service never had from being sent as an update it can only answer with 404.
Result<db::PendingMutation> entry_for(const db::Note& note, const std::optional<db::SyncVersion>& record,
                                      const std::optional<std::string>& account) {
  std::string payload;
  std::string operation;
  if (!record) {
    operation = "create";
    VM_TRY(api::write_api_create_note_request(create_body(note), payload));
  } else {
    operation = "update";
    VM_TRY(api::write_api_update_note_request(update_body(note, record->server_version), payload));
  }
  std::string now = runtime::now_timestamp();
  return db::PendingMutation{runtime::new_uuid(), note.id, std::move(operation), std::move(payload),
                             note.version,        0,       std::nullopt,         now,
                             now,                 account};
}

}  // namespace

Status prepare_pending_notes(const SyncEngine& engine) {
  // Claimed before anything is sent, so that an entry whose answer is lost is never sent again under
  // another account.
  if (engine.account) {
    VM_TRY(engine.outbox.locked(
        [&](db::Connection& connection) { return db::claim_unowned_mutations(connection, *engine.account); }));
  }
  log::info(log::target::kSync, "Reading last sync metadata");
  auto records = db::list_sync_versions(engine.metadata);
  if (!records.ok()) return std::move(records).error();
  std::unordered_map<std::string, db::SyncVersion> by_note;
  for (db::SyncVersion& record : *records) by_note.emplace(record.note_id, std::move(record));

  log::info(log::target::kSync, "Reading local notes");
  auto notes = db::list_notes(engine.note_rows);
  if (!notes.ok()) return std::move(notes).error();
  log::info(log::target::kSync, "Read {} local notes", notes->size());

  for (const db::Note& note : *notes) {
    if (note.sync_state != "pending") continue;
    // The test and the insert share one transaction, so an entry the page queues meanwhile is
    // never doubled by one of ours.
    Status queued = engine.outbox.transaction(
        db::TransactionBehavior::immediate, [&](db::Connection& connection) -> Status {
          auto has_entry = db::count_note_mutations(connection, note.id);
          if (!has_entry.ok()) return std::move(has_entry).error();
          if (*has_entry) return ok_status();
          const auto found = by_note.find(note.id);
          auto entry =
              entry_for(note, found == by_note.end() ? std::nullopt : std::optional(found->second), engine.account);
          if (!entry.ok()) return std::move(entry).error();
          return db::enqueue_mutation(connection, *entry);
        });
    VM_TRY(queued);
  }
  return ok_status();
}

}  // namespace vellumark::sync
