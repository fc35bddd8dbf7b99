// One sync cycle: preparation, pull, push, then the time of the last successful pull.
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "sync/apply.h"
#include "sync/engine.h"
#include "sync/versions.h"

namespace vellumark::sync {
namespace {

Error stopped() { return Error(std::string(kSyncStopped)); }

// Writes the service's note over a local note that holds no unsent change (its push will meet the
// service's version check and settle any conflict, where an unacknowledged change of our own can
// still be told from another device's), unless this device has seen that very version. Unsent
// changes made on an earlier life of the note would meet no such check on a note created again under
// its id, back at the version they carry: they are settled here. The check and the write share one
// transaction, so a page edit cannot slip between them.
Status write_pulled_note(const db::Database& db, const api::ApiNote& server,
                         const std::optional<std::string>& account) {
  return db.transaction(
      db::TransactionBehavior::immediate, "Failed to upsert note", [&](db::Connection& connection) -> Status {
        auto record = db::get_sync_version(connection, server.id);
        if (!record.ok()) return std::move(record).error();
        const db::SyncVersion* seen = *record ? &**record : nullptr;
        const versions::ServiceVersion listed = versions::ServiceVersion::of(server);
        auto changed = db::has_local_changes(connection, server.id);
        if (!changed.ok()) return std::move(changed).error();
        if (*changed) {
          return versions::is_new_life(seen, listed) ? settle_new_life(connection, server, account) : ok_status();
        }
        if (versions::is_current(seen, listed)) return ok_status();
        return apply_server_note(connection, server, Holding::seen());
      });
}

// A note the service once acknowledged, that holds nothing unsent here, and that the service's
// full list no longer has was deleted elsewhere. `records` were read before the list was asked
// for: a record written after that (another instance's push) may belong to a note the list could
// not show yet, and a record that changed meanwhile is left for the next pull.
Status remove_deleted_elsewhere(const db::Database& db, const std::vector<db::SyncVersion>& records,
                                const ListedIds& listed) {
  for (const db::SyncVersion& record : records) {
    if (listed.contains(record.note_id)) continue;
    Status removed = db.transaction(
        db::TransactionBehavior::immediate, "Failed to delete note", [&](db::Connection& connection) -> Status {
          auto now = db::get_sync_version(connection, record.note_id);
          if (!now.ok()) return std::move(now).error();
          if (*now != record) return ok_status();
          auto changed = db::has_local_changes(connection, record.note_id);
          if (!changed.ok()) return std::move(changed).error();
          if (*changed) return ok_status();
          // A window still showing the note saves it again: its stamp goes with it.
          VM_TRY(db::remove_note(connection, record.note_id));
          return versions::forget(connection, record.note_id);
        });
    VM_TRY(removed);
  }
  return ok_status();
}

}  // namespace

Result<Pulled> pull_from_server(const SyncEngine& engine, std::stop_token stop) {
  if (stop.stop_requested()) return stopped();
  // The versions seen here, read once and before the list: a note the service has not changed since
  // needs no transaction at all, which keeps a pull with nothing new cheap.
  auto records = db::list_sync_versions(engine.metadata);
  if (!records.ok()) return std::move(records).error();
  auto listed = engine.api->list_remote_notes(stop);
  if (!listed.ok()) {
    if (stop.stop_requested()) return stopped();
    return std::move(listed).error().error;
  }
  std::unordered_map<std::string_view, const db::SyncVersion*> seen;
  for (const db::SyncVersion& record : *records) seen.emplace(record.note_id, &record);

  Pulled pulled;
  pulled.count = listed->size();
  for (const api::ApiNote& server : *listed) {
    pulled.ids.insert(server.id);
    const auto known = seen.find(server.id);
    if (known != seen.end() && versions::is_current(known->second, versions::ServiceVersion::of(server))) continue;
    VM_TRY(write_pulled_note(engine.note_rows, server, engine.account));
  }
  VM_TRY(remove_deleted_elsewhere(engine.note_rows, *records, pulled.ids));
  if (engine.account) VM_TRY(db::set_metadata(engine.metadata, kSyncAccount, *engine.account));
  return pulled;
}

Result<SyncResult> run_sync_cycle(SyncEngine& engine, std::stop_token stop) {
  log::info(log::target::kSync, "Starting sync cycle");
  log::info(log::target::kSync, "Preparing local pending notes");
  VM_TRY(prepare_pending_notes(engine));
  log::info(log::target::kSync, "Local pending notes prepared");

  SyncResult result;
  std::optional<ListedIds> listed;
  auto pull = pull_from_server(engine, stop);
  if (pull.ok()) {
    result.notes_pulled = pull->count;
    listed = std::move(pull->ids);
    log::info(log::target::kSync, "Pulled {} notes from server", result.notes_pulled);
  } else if (is_stopped(pull.error())) {
    return std::move(pull).error();
  } else {
    log::error(log::target::kSync, "Failed to pull from server: {}", pull.error().message());
    result.errors.push_back("Pull failed: " + pull.error().message());
  }

  const bool pulled = listed.has_value();
  auto push = push_mutations(engine, std::move(listed), stop);
  if (!push.ok()) return std::move(push).error();
  // A push that ended early still reports what it settled before.
  result.notes_pushed = push->pushed;
  result.conflicts = push->conflicts;
  if (push->failure) {
    log::error(log::target::kSync, "Failed to push mutations: {}", push->failure->message());
    result.errors.push_back("Push failed: " + push->failure->message());
  } else {
    log::info(log::target::kSync, "Pushed {} notes, {} conflicts", result.notes_pushed, result.conflicts);
  }

  // Only a pull that reached the service says the notes here are current; a run that says nothing
  // of the kind is not reported as completed.
  if (!pulled) return result;
  VM_TRY(db::set_metadata(engine.metadata, kLastSyncAt, runtime::now_timestamp()));
  log::info(log::target::kSync, "Sync cycle completed: {}", debug_text(result));
  return result;
}

}  // namespace vellumark::sync
