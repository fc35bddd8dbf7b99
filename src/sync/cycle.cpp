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

namespace vellumark::sync {
namespace {

Error stopped() { return Error(std::string(kSyncStopped)); }

// Whether the service's note may be written here: only over a note holding no unsent change (its
// push will meet the service's version check and settle any conflict, where an unacknowledged
// change of our own can still be told from another device's), and only when it is new here or
// newer than the version last seen.
Result<bool> should_write(db::Connection& connection, const api::ApiNote& server) {
  auto changed = db::has_local_changes(connection, server.id);
  if (!changed.ok()) return std::move(changed).error();
  if (*changed) return false;
  auto record = db::get_sync_version(connection, server.id);
  if (!record.ok()) return std::move(record).error();
  if (!record->has_value()) return true;
  auto local = db::find_note(connection, server.id);
  if (!local.ok()) return std::move(local).error();
  if (!local->has_value()) return true;
  return server.version > (*record)->server_version;
}

// A note the service once acknowledged, that holds nothing unsent here, and that the service's
// full list no longer has was deleted elsewhere. The records are those read before the pull wrote:
// a record the pull added belongs to a listed note, so a second read would find nothing more.
Status remove_deleted_elsewhere(const db::Database& db, const std::vector<db::SyncVersion>& records,
                                const std::unordered_set<std::string>& listed) {
  for (const db::SyncVersion& record : records) {
    if (listed.contains(record.note_id)) continue;
    Status removed = db.transaction(
        db::TransactionBehavior::immediate, "Failed to delete note", [&](db::Connection& connection) -> Status {
          auto changed = db::has_local_changes(connection, record.note_id);
          if (!changed.ok()) return std::move(changed).error();
          if (*changed) return ok_status();
          VM_TRY(db::remove_note(connection, record.note_id));
          return db::remove_sync_version(connection, record.note_id);
        });
    VM_TRY(removed);
  }
  return ok_status();
}

}  // namespace

Result<uint64_t> pull_from_server(const SyncEngine& engine, std::stop_token stop) {
  if (stop.stop_requested()) return stopped();
  auto listed = engine.api->list_remote_notes(stop);
  if (!listed.ok()) {
    if (stop.stop_requested()) return stopped();
    return std::move(listed).error().error;
  }
  // The versions last seen here, read once: a note the service has not changed since then needs no
  // transaction at all, which keeps a pull with nothing new cheap.
  auto records = db::list_sync_versions(engine.metadata);
  if (!records.ok()) return std::move(records).error();
  std::unordered_map<std::string, int32_t> seen;
  for (const db::SyncVersion& record : *records) seen.emplace(record.note_id, record.server_version);

  std::unordered_set<std::string> ids;
  for (const api::ApiNote& server : *listed) {
    ids.insert(server.id);
    if (const auto known = seen.find(server.id); known != seen.end() && server.version <= known->second) continue;
    // The check and the write share one transaction, so a page edit cannot slip between them.
    Status written = engine.note_rows.transaction(
        db::TransactionBehavior::immediate, "Failed to upsert note", [&](db::Connection& connection) -> Status {
          auto write = should_write(connection, server);
          if (!write.ok()) return std::move(write).error();
          if (!*write) return ok_status();
          return apply_server_note(connection, server);
        });
    VM_TRY(written);
  }
  VM_TRY(remove_deleted_elsewhere(engine.note_rows, *records, ids));
  if (engine.account) VM_TRY(db::set_metadata(engine.metadata, kSyncAccount, *engine.account));
  return static_cast<uint64_t>(listed->size());
}

Result<SyncResult> run_sync_cycle(SyncEngine& engine, std::stop_token stop) {
  log::info(log::target::kSync, "Starting sync cycle");
  log::info(log::target::kSync, "Preparing local pending notes");
  VM_TRY(prepare_pending_notes(engine));
  log::info(log::target::kSync, "Local pending notes prepared");

  SyncResult result;
  bool pulled = false;
  auto pull = pull_from_server(engine, stop);
  if (pull.ok()) {
    pulled = true;
    result.notes_pulled = *pull;
    log::info(log::target::kSync, "Pulled {} notes from server", result.notes_pulled);
  } else if (is_stopped(pull.error())) {
    return std::move(pull).error();
  } else {
    log::error(log::target::kSync, "Failed to pull from server: {}", pull.error().message());
    result.errors.push_back("Pull failed: " + pull.error().message());
  }

  auto push = push_mutations(engine, stop);
  if (push.ok()) {
    result.notes_pushed = push->pushed;
    result.conflicts = push->conflicts;
    log::info(log::target::kSync, "Pushed {} notes, {} conflicts", result.notes_pushed, result.conflicts);
  } else if (is_stopped(push.error())) {
    return std::move(push).error();
  } else {
    log::error(log::target::kSync, "Failed to push mutations: {}", push.error().message());
    result.errors.push_back("Push failed: " + push.error().message());
  }

  // Only a pull that reached the service says the notes here are current.
  if (pulled) VM_TRY(db::set_metadata(engine.metadata, kLastSyncAt, runtime::now_timestamp()));
  log::info(log::target::kSync, "Sync cycle completed: {}", debug_text(result));
  return result;
}

}  // namespace vellumark::sync
