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

// Whether a window showing `local` shows what the service's note holds; versions and times aside.
// The store lists items by position, and the service keeps them in the order they were sent, which
// nothing makes the position order: they are compared in the store's order.
bool shows_the_same(const db::Note& local, const api::ApiNote& server) {
  if (local.type != server.note_type || local.title != server.title || local.content != server.content ||
      local.color != server.color || local.pinned != server.pinned || local.archived != server.archived ||
      local.deleted_at.has_value() || local.checklist_items.size() != server.checklist_items.size()) {
    return false;
  }
  const std::vector<api::ApiChecklistItem> theirs = api::in_position_order(server.checklist_items);
  for (size_t i = 0; i < local.checklist_items.size(); ++i) {
    const db::ChecklistItem& mine = local.checklist_items[i];
    if (mine.id != theirs[i].id || mine.text != theirs[i].text || mine.completed != theirs[i].completed ||
        mine.position != theirs[i].position) {
      return false;
    }
  }
  return true;
}

// The local text as a new pending note; its items are written and sent under new ids, since item
// ids are unique across the store and the originals stay with the service's note.
struct ConflictCopy {
  db::Note note;
  std::vector<db::ChecklistItem> items;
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
    copy.items.push_back(
        db::ChecklistItem{runtime::new_uuid(), copy.note.id, item.text, item.completed, item.position});
    body.checklist_items->push_back(
        api::ApiChecklistItem{copy.items.back().id, item.text, item.completed, item.position});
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
    if (server.deleted_at) {
      // A window still showing the note saves it again: its stamp goes with it.
      VM_TRY(db::remove_note(connection, server.id));
      return versions::forget(connection, server.id);
    }
    auto local = db::find_note(connection, server.id);
    if (!local.ok()) return std::move(local).error();
    auto record = db::get_sync_version(connection, server.id);
    if (!record.ok()) return std::move(record).error();
    const versions::ServiceVersion seen = versions::ServiceVersion::of(server);
    VM_TRY(db::upsert_note(connection, note_from_server(server)));
    VM_TRY(db::replace_checklist_items(connection, server.id, items_from_server(server)));
    // The one place where the sync's writes reach the windows: a note put back, one that now shows
    // otherwise than it did, and another life of it (its versions count again from 1, so a version a
    // window holds of the earlier life can name a change it never showed) are writes that every
    // window showing the note before is behind. The answer to this device's own change is none of
    // them: the version rule sends a save of the window that made it with the service's version.
    const bool new_life =
        !holding.own_entry_version && versions::is_new_life(record->has_value() ? &**record : nullptr, seen);
    if (!local->has_value() || !shows_the_same(**local, server) || new_life) {
      auto stamped = versions::note_written(connection, server.id);
      if (!stamped.ok()) return std::move(stamped).error();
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
    VM_TRY(db::upsert_note(connection, copy->note));
    if (!copy->items.empty()) VM_TRY(db::replace_checklist_items(connection, copy->note.id, copy->items));
    auto stamped = versions::note_written(connection, copy->note.id);
    if (!stamped.ok()) return std::move(stamped).error();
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
