#include "sync/apply.h"

#include <utility>
#include <vector>

#include "db/repository.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/uuid.h"
#include "sync/versions.h"

namespace vellumark::sync {
namespace {

db::Note note_from_server(const api::ApiNote& server) {
  db::Note note;
  note.id = server.id;
  note.type = server.note_type;
  note.title = server.title;
  note.content = server.content;
  note.color = server.color;
  note.pinned = server.pinned;
  note.archived = server.archived;
  note.version = server.version;
  note.sync_state = "synced";
  note.created_at = server.created_at;
  note.updated_at = server.updated_at;
  return note;
}

std::vector<db::ChecklistItem> items_from_server(const api::ApiNote& server) {
  std::vector<db::ChecklistItem> items;
  items.reserve(server.checklist_items.size());
  for (const api::ApiChecklistItem& item : server.checklist_items) {
    items.push_back(db::ChecklistItem{item.id, server.id, item.text, item.completed, item.position});
  }
  return items;
}

db::Note note_with_items_from_server(const api::ApiNote& server) {
  db::Note note = note_from_server(server);
  note.checklist_items = items_from_server(server);
  return note;
}

// Whether a window showing `local` shows what the service's note holds.
bool shows_the_same(const db::Note& local, const api::ApiNote& server) {
  return versions::shows_the_same(local, note_with_items_from_server(server));
}

// The local text as a new pending note; its items are written and sent under new ids, since item
// ids are unique across the store and the originals stay with the service's note.
struct ConflictCopy {
  db::Note note;  // with its items
  db::PendingMutation create;
};

Result<ConflictCopy> make_copy(const db::Note& local) {
  ConflictCopy copy;
  copy.note.id = runtime::new_uuid();
  copy.note.type = local.type;
  copy.note.title = conflict_copy_title(local.title);
  copy.note.content = local.content;
  copy.note.color = local.color;
  copy.note.version = 1;
  copy.note.sync_state = "pending";
  copy.note.created_at = runtime::now_timestamp();
  copy.note.updated_at = runtime::now_timestamp();

  api::ApiCreateNoteRequest body{copy.note.id,      copy.note.type,  copy.note.title,
                                 copy.note.content, copy.note.color, std::nullopt};
  if (!local.checklist_items.empty()) body.checklist_items.emplace();
  for (const db::ChecklistItem& item : local.checklist_items) {
    copy.note.checklist_items.push_back(
        db::ChecklistItem{runtime::new_uuid(), copy.note.id, item.text, item.completed, item.position});
    body.checklist_items->push_back(
        api::ApiChecklistItem{copy.note.checklist_items.back().id, item.text, item.completed, item.position});
  }
  std::string payload;
  VM_TRY(api::write_api_create_note_request(body, payload));

  copy.create.id = runtime::new_uuid();
  copy.create.note_id = copy.note.id;
  copy.create.operation = "create";
  copy.create.payload = std::move(payload);
  copy.create.version = 1;
  copy.create.created_at = runtime::now_timestamp();
  copy.create.next_attempt_at = runtime::now_timestamp();
  return copy;
}

// A transaction that cannot begin or commit fails as writing the note, with the database's error
// beneath, as the store reports its own changes.
constexpr std::string_view kWriteFailed = "Failed to upsert note";

Error write_failed(Error cause) { return context(std::string(kWriteFailed), std::move(cause)); }

// Runs `work` in a transaction (a savepoint inside an open one) on the locked connection.
template <class Work>
auto in_transaction(db::Connection& connection, Work&& work) -> std::invoke_result_t<Work> {
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::immediate);
  if (!transaction.ok()) return write_failed(std::move(transaction).error());
  auto result = std::forward<Work>(work)();
  if (!result.ok()) return result;
  if (Status committed = transaction->commit(); !committed.ok()) return write_failed(std::move(committed).error());
  return result;
}

}  // namespace

std::string conflict_copy_title(std::string_view title) { return std::string(title) + " (conflict copy)"; }

Status apply_server_note(db::Connection& connection, const api::ApiNote& server, Holding holding) {
  return in_transaction(connection, [&]() -> Status {
    const versions::ServiceVersion seen = versions::ServiceVersion::of(server);
    if (server.deleted_at) {
      // A window still showing the note saves it again: its stamp goes with it. The service still
      // holds the note, deleted, so the version seen is kept: such a save brings it back there.
      VM_TRY(db::remove_note(connection, server.id));
    } else {
      // A note put back, or one that now shows otherwise than it did, is a write every window
      // showing the note before is behind. One that shows the same (another device's Save without a
      // change, the answer to this device's own, another life of the note with the same text) keeps
      // its windows current: their changes go out from the version written here.
      auto written = versions::write_note(connection, note_with_items_from_server(server));
      if (!written.ok()) return std::move(written).error();
    }
    if (holding.own_entry_version) {
      return versions::record_own_change(connection, server.id, seen, *holding.own_entry_version);
    }
    return versions::record_seen(connection, server.id, seen);
  });
}

Status apply_server_note(const db::Database& db, const api::ApiNote& server, Holding holding) {
  return db.locked([&](db::Connection& connection) { return apply_server_note(connection, server, holding); });
}

Result<std::string> write_conflict_copy(db::Connection& connection, const db::Note& local,
                                        std::optional<std::string> account) {
  auto copy = make_copy(local);
  if (!copy.ok()) return std::move(copy).error();
  copy->create.account = std::move(account);
  return in_transaction(connection, [&]() -> Result<std::string> {
    auto written = versions::write_note(connection, copy->note);
    if (!written.ok()) return std::move(written).error();
    VM_TRY(db::enqueue_mutation(connection, copy->create));
    return copy->note.id;
  });
}

Result<std::optional<std::string>> handle_conflict(db::Connection& connection, const api::ApiNote& server,
                                                   std::optional<std::string> account) {
  log::warn(log::target::kSync, "Handling conflict for note {}", server.id);
  return in_transaction(connection, [&]() -> Result<std::optional<std::string>> {
    auto local = db::find_note(connection, server.id);
    if (!local.ok()) return std::move(local).error();
    if (!local->has_value()) return std::optional<std::string>();
    VM_TRY(apply_server_note(connection, server, Holding::seen()));
    // The copy keeps the note as its newest change left it, so it is the account's that made that
    // change, not whoever is signed in now.
    auto owner = db::newest_mutation_account(connection, server.id);
    if (!owner.ok()) return std::move(owner).error();
    auto copy = write_conflict_copy(connection, **local, *owner ? std::move(*owner) : std::move(account));
    if (!copy.ok()) return std::move(copy).error();
    // Every change queued for the note was made without seeing the service's newer note, a delete
    // too: a delete queued removed the note here, so one still stored was made again after it.
    // Sent, that delete would destroy the newer note, which wins over it as over the library's.
    VM_TRY(db::dequeue_note_mutations(connection, server.id));
    return std::optional<std::string>(std::move(copy).value());
  });
}

Status settle_new_life(db::Connection& connection, const api::ApiNote& server, std::optional<std::string> account) {
  return in_transaction(connection, [&]() -> Status {
    auto local = db::find_note(connection, server.id);
    if (!local.ok()) return std::move(local).error();
    // The new life holds what this device holds: this device created it again, and the answer was
    // lost. Nothing queued is worth sending and nothing is copied, and the new life is this device's
    // own change, made from the version the note holds here: a window's save from that version goes
    // with the new life's version, which the service checks as for any other change.
    if (local->has_value() && shows_the_same(**local, server)) {
      VM_TRY(db::dequeue_note_mutations(connection, server.id));
      return apply_server_note(connection, server, Holding::own_change((*local)->version));
    }
    if (local->has_value()) {
      log::warn(log::target::kSync, "Keeping changes of note {} made before it was created again elsewhere", server.id);
      auto copy = handle_conflict(connection, server, std::move(account));
      if (!copy.ok()) return std::move(copy).error();
      return ok_status();
    }
    // Deleted here, on the earlier life: the new one wins over the delete, as a newer edit does.
    log::warn(log::target::kSync, "Dropping the delete of note {}: it was created again elsewhere", server.id);
    VM_TRY(db::dequeue_note_mutations(connection, server.id));
    return apply_server_note(connection, server, Holding::seen());
  });
}

Result<std::optional<std::string>> handle_conflict(const db::Database& db, const api::ApiNote& server,
                                                   std::optional<std::string> account) {
  return db.locked([&](db::Connection& connection) { return handle_conflict(connection, server, std::move(account)); });
}

}  // namespace vellumark::sync
