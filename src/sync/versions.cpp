/*
 * Settles two questions by comparing numbers kept earlier: which version a change is sent with,
 * and whether a window may change a note. The version functions work on a per-note sync record
 * through the caller's connection, while write_note turns a visible change into a new stamp.
 * WindowViews keeps those stamps per window as immutable snapshots behind shared pointers. A call
 * first takes arrive(), which pins the window's snapshot, is judged by Arrival::standing() against
 * the note's present stamp, and hands the same Arrival to a record function once it is answered.
 */
#include "sync/versions.h"

#include <algorithm>
#include <utility>

#include "db/repository.h"
#include "runtime/clock.h"
#include "sync/bodies.h"

namespace vellumark::sync::versions {

// The addition is done unsigned because signed overflow at 2147483647 would be undefined
// behaviour.
int32_t after_save(int32_t page_version) { return static_cast<int32_t>(static_cast<uint32_t>(page_version) + 1u); }

// With 4 pushed, entries made from 4 or 5 follow it and one made from 6 does not; with nothing
// pushed, none does.
bool follows_own_change(int32_t entry_version, std::optional<int32_t> pushed) {
  return pushed && (entry_version == *pushed || entry_version == after_save(*pushed));
}

int32_t to_send(const std::optional<db::SyncVersion>& record, int32_t entry_version, int32_t carried) {
  // Example: the service answered 7 to a change made from 4. A next entry made from 5 goes out
  // with 7, while one made from 9 keeps its carried version and leaves the conflict check to the
  // service.
  if (record && follows_own_change(entry_version, record->pushed_version)) return record->server_version;
  return carried;
}

Result<int32_t> to_send(db::Connection& connection, std::string_view note_id, int32_t entry_version, int32_t carried) {
  auto record = db::get_sync_version(connection, note_id);
  // A failed read is passed on, not taken for a missing record, which would quietly fall back to
  // `carried`.
  if (!record.ok()) return std::move(record).error();
  return to_send(*record, entry_version, carried);
}

ServiceVersion ServiceVersion::of(const api::ApiNote& server) {
  ServiceVersion seen{server.version, std::nullopt};
  // An empty time becomes nullopt, so is_new_life sees a side that does not say instead of a time
  // that differs.
  if (!server.created_at.empty()) seen.created_at = server.created_at;
  return seen;
}

namespace {

// Whether two creation times name one instant; text that is not a date-time is compared as text.
bool same_instant(const std::string& a, const std::string& b) {
  // Equal text settles it before parsing, so two identical strings match even when neither is a
  // date-time.
  if (a == b) return true;
  const auto first = runtime::parse_timestamp(a);
  const auto second = runtime::parse_timestamp(b);
  return first && second && *first == *second;
}

}  // namespace

bool is_current(const db::SyncVersion* record, const ServiceVersion& seen) {
  // With no record the answer is false, so a note not seen before counts as something to write.
  if (record == nullptr || record->server_version != seen.version) return false;
  return !is_new_life(record, seen);
}

bool is_new_life(const db::SyncVersion* record, const ServiceVersion& seen) {
  return record != nullptr && record->server_created_at && seen.created_at &&
         !same_instant(*record->server_created_at, *seen.created_at);
}

Status record_own_change(db::Connection& connection, std::string_view note_id, const ServiceVersion& service,
                         int32_t entry_version) {
  // The pushed version is the one the entry was made from, not the one the service answered:
  // follows_own_change compares later entries with it.
  return db::set_sync_version(
      connection, db::SyncVersion{std::string(note_id), service.version, entry_version, service.created_at});
}

Status record_seen(db::Connection& connection, std::string_view note_id, const ServiceVersion& service) {
  return db::set_sync_version(connection,
                              db::SyncVersion{std::string(note_id), service.version, std::nullopt, service.created_at});
}

Status forget(db::Connection& connection, std::string_view note_id) {
  return db::remove_sync_version(connection, note_id);
}

namespace {

// The items as a window shows them: in position order, whatever note they were read for.
bool same_items(const std::vector<db::ChecklistItem>& stored, const std::vector<db::ChecklistItem>& written) {
  return stored.size() == written.size() &&
         api::in_position_order(to_api_items(stored)) == api::in_position_order(to_api_items(written));
}

}  // namespace

bool shows_the_same(const db::Note& stored, const db::Note& written) {
  // A field that windows start to show has to be compared here too. Otherwise a write changing
  // that field alone keeps the old stamp, and a window still showing the old value passes as
  // current.
  return stored.type == written.type && stored.title == written.title && stored.content == written.content &&
         stored.color == written.color && stored.pinned == written.pinned && stored.archived == written.archived &&
         stored.deleted_at == written.deleted_at && same_items(stored.checklist_items, written.checklist_items);
}

Result<int64_t> write_note(db::Connection& connection, const db::Note& note) {
  // Opened before the stored note is read, so the comparison, the write and the stamp rest on one
  // state even when another program uses the store.
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::immediate);
  if (!transaction.ok()) return context("Failed to upsert note", std::move(transaction).error());
  // Has to come before the upsert: read afterwards, the note would be compared with its own new
  // fields and the change would go unstamped.
  auto stored = db::find_note(connection, note.id);
  if (!stored.ok()) return std::move(stored).error();
  VM_TRY(db::upsert_note(connection, note));
  // Items that differ just in the order they were handed over, with equal positions, count as the
  // same and are not rewritten.
  if (!stored->has_value() || !same_items((*stored)->checklist_items, note.checklist_items)) {
    VM_TRY(db::replace_checklist_items(connection, note.id, note.checklist_items));
  }
  int64_t stamp = 0;
  if (stored->has_value() && shows_the_same(**stored, note)) {
    auto kept = db::get_write_stamp(connection, note.id);
    if (!kept.ok()) return std::move(kept).error();
    stamp = kept->value_or(0);
  } else {
    auto given = db::stamp_note_write(connection, note.id);
    if (!given.ok()) return given;
    stamp = *given;
  }
  // The stamp is answered only after the commit succeeds, so no caller records a view of a write
  // that did not last.
  if (Status committed = transaction->commit(); !committed.ok()) {
    return context("Failed to upsert note", std::move(committed).error());
  }
  return stamp;
}

Result<std::optional<int64_t>> stamp_of(db::Connection& connection, std::string_view note_id) {
  return db::get_write_stamp(connection, note_id);
}

Standing standing(const WindowView* view, std::optional<int64_t> stamp) {
  // A missing note counts as removed only if the view kept its content, since a save needs that to
  // merge over. A library view, with `shown` null, gives unknown.
  if (!stamp) return view != nullptr && view->shown ? Standing::removed : Standing::unknown;
  return view != nullptr && view->stamp == *stamp ? Standing::current : Standing::behind;
}

namespace {

using Entries = std::vector<WindowViews::Entry>;

Entries::const_iterator find_entry(const Entries& entries, std::string_view note_id) {
  // The binary search relies on entries sorted by note_id, an order that the functions changing
  // them keep.
  auto found =
      std::lower_bound(entries.begin(), entries.end(), note_id,
                       [](const WindowViews::Entry& entry, std::string_view id) { return entry.note_id < id; });
  return found != entries.end() && found->note_id == note_id ? found : entries.end();
}

}  // namespace

const WindowView* WindowViews::Arrival::view_of(std::string_view note_id) const {
  if (!held) return nullptr;
  const auto found = find_entry(held->entries, note_id);
  return found == held->entries.end() ? nullptr : &found->view;
}

Standing WindowViews::Arrival::standing(std::string_view note_id, std::optional<int64_t> stamp) const {
  const WindowView* view = view_of(note_id);
  // A view of the note itself outranks the list. Without one, a list with last stamp 40 makes a
  // note stamped 38 current and one stamped 41 behind.
  if (view == nullptr && held && held->list) {
    // Listed as it stands when nothing wrote it since the list was read.
    if (!stamp) return Standing::unknown;
    return *stamp <= held->list->last_stamp ? Standing::current : Standing::behind;
  }
  return versions::standing(view, stamp);
}

WindowViews::Arrival WindowViews::arrive(std::string_view window) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(window);
  // A label gets a fresh lifetime when it is first seen or seen again after close_window, so
  // reopening a window does not revive calls of the old one.
  if (found == windows_.end()) found = windows_.emplace(std::string(window), Window{++lifetimes_, nullptr}).first;
  return Arrival{std::string(window), found->second.lifetime, ++arrivals_, found->second.held};
}

WindowViews::Window* WindowViews::window_of(const Arrival& call) {
  const auto found = windows_.find(call.window);
  if (found == windows_.end() || found->second.lifetime != call.lifetime) return nullptr;
  return &found->second;
}

// A new object is swapped in, so arrivals holding the old pointer go on reading the old views.
void WindowViews::replace(Window& window, Held held) { window.held = std::make_shared<const Held>(std::move(held)); }

namespace {

const WindowViews::Held kNothingHeld;

const WindowViews::Held& held_by(const std::shared_ptr<const WindowViews::Held>& held) {
  return held ? *held : kNothingHeld;
}

}  // namespace

// Example: call 5 created a note stamped 41, and call 6's list is already held. If that list ends
// at 40 the view is recorded; if it ends at 41 the list covers the note and the view is dropped.
void WindowViews::record(const Arrival& call, std::string_view note_id, WindowView view) {
  std::lock_guard lock(mutex_);
  Window* window = window_of(call);
  if (window == nullptr) return;
  Held held = held_by(window->held);
  // A later call's list stands over this answer only when it was read after this note was written.
  if (held.list && held.list->order > call.order && view.stamp <= held.list->last_stamp) return;
  auto at = std::lower_bound(held.entries.begin(), held.entries.end(), note_id,
                             [](const Entry& entry, std::string_view id) { return entry.note_id < id; });
  if (at == held.entries.end() || at->note_id != note_id) {
    // Inserting at the lower bound keeps the entries sorted for find_entry.
    held.entries.insert(at, Entry{std::string(note_id), std::move(view), call.order});
  } else if (at->order <= call.order) {
    *at = Entry{std::string(note_id), std::move(view), call.order};
  } else {
    return;
  }
  replace(*window, std::move(held));
}

void WindowViews::record_list(const Arrival& call, int64_t last_stamp) {
  std::lock_guard lock(mutex_);
  Window* window = window_of(call);
  if (window == nullptr) return;
  // This reference points into the snapshot the window owns, so it must not be used after
  // replace() below.
  const Held& current = held_by(window->held);
  if (current.list && current.list->order > call.order) return;
  // What a later call answered stays, and so does what the list was read too early to hold.
  Held held{List{last_stamp, call.order}, {}};
  for (const Entry& entry : current.entries) {
    // For a list from call 6 ending at 40, an entry of call 4 stamped 39 goes, one of call 4
    // stamped 41 stays, and so does any of call 7. Appending in the old order keeps them sorted.
    if (entry.order > call.order || entry.view.stamp > last_stamp) held.entries.push_back(entry);
  }
  replace(*window, std::move(held));
}

void WindowViews::record_deleted(const Arrival& call, std::string_view note_id) {
  std::lock_guard lock(mutex_);
  Window* window = window_of(call);
  if (window == nullptr) return;
  Held held = held_by(window->held);
  const auto found = find_entry(held.entries, note_id);
  if (found != held.entries.end()) {
    // A later call has shown the note since, so this late answer must not take that view away.
    if (found->order > call.order) return;
    // With its view gone, the window stands as unknown to the missing note, not as removed, which
    // would let a save bring it back.
    held.entries.erase(found);
  }
  // A note deleted has no stamp, so the list says nothing of it any more.
  replace(*window, std::move(held));
}

void WindowViews::close_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(window);
  // Calls still running keep their snapshot through their own pointer, but window_of() no longer
  // finds their window, so their answers record nothing.
  if (found != windows_.end()) windows_.erase(found);
}

}  // namespace vellumark::sync::versions
