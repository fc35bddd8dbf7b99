#include "sync/versions.h"

#include <algorithm>
#include <utility>

#include "db/repository.h"
#include "runtime/clock.h"

namespace vellumark::sync::versions {

int32_t after_save(int32_t page_version) { return static_cast<int32_t>(static_cast<uint32_t>(page_version) + 1u); }

bool follows_own_change(int32_t entry_version, std::optional<int32_t> pushed) {
  return pushed && (entry_version == *pushed || entry_version == after_save(*pushed));
}

int32_t to_send(const std::optional<db::SyncVersion>& record, int32_t entry_version, int32_t carried) {
  if (record && follows_own_change(entry_version, record->pushed_version)) return record->server_version;
  return carried;
}

Result<int32_t> to_send(db::Connection& connection, std::string_view note_id, int32_t entry_version, int32_t carried) {
  auto record = db::get_sync_version(connection, note_id);
  if (!record.ok()) return std::move(record).error();
  return to_send(*record, entry_version, carried);
}

ServiceVersion ServiceVersion::of(const api::ApiNote& server) {
  ServiceVersion seen{server.version, std::nullopt};
  if (!server.created_at.empty()) seen.created_at = server.created_at;
  return seen;
}

namespace {

// Whether two creation times name one instant; text that is not a date-time is compared as text.
bool same_instant(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const auto first = runtime::parse_timestamp(a);
  const auto second = runtime::parse_timestamp(b);
  return first && second && *first == *second;
}

}  // namespace

bool is_current(const db::SyncVersion* record, const ServiceVersion& seen) {
  if (record == nullptr || record->server_version != seen.version) return false;
  return !is_new_life(record, seen);
}

bool is_new_life(const db::SyncVersion* record, const ServiceVersion& seen) {
  return record != nullptr && record->server_created_at && seen.created_at &&
         !same_instant(*record->server_created_at, *seen.created_at);
}

Status record_own_change(db::Connection& connection, std::string_view note_id, const ServiceVersion& service,
                         int32_t entry_version) {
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

Result<int64_t> note_written(db::Connection& connection, std::string_view note_id) {
  return db::stamp_note_write(connection, note_id);
}

Result<std::optional<int64_t>> stamp_of(db::Connection& connection, std::string_view note_id) {
  return db::get_write_stamp(connection, note_id);
}

Standing standing(const WindowView* view, std::optional<int64_t> stamp) {
  if (!stamp) return view != nullptr && view->shown ? Standing::removed : Standing::unknown;
  return view != nullptr && view->stamp == *stamp ? Standing::current : Standing::behind;
}

namespace {

using Entries = std::vector<WindowViews::Entry>;

Entries::const_iterator find_entry(const Entries& entries, std::string_view note_id) {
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
  if (view == nullptr && held && held->list) {
    // Listed as it stands when nothing wrote it since the list was read.
    if (!stamp) return Standing::unknown;
    return *stamp <= held->list->last_stamp ? Standing::current : Standing::behind;
  }
  return versions::standing(view, stamp);
}

WindowViews::Arrival WindowViews::arrive(std::string_view window) {
  std::lock_guard lock(mutex_);
  const auto found = views_.find(window);
  return Arrival{std::string(window), ++arrivals_, found == views_.end() ? nullptr : found->second};
}

const WindowViews::Held& WindowViews::held_now(std::string_view window) const {
  static const Held kNone;
  const auto found = views_.find(window);
  return found == views_.end() ? kNone : *found->second;
}

void WindowViews::replace(std::string_view window, Held held) {
  auto shared = std::make_shared<const Held>(std::move(held));
  const auto found = views_.find(window);
  if (found == views_.end()) {
    views_.emplace(std::string(window), std::move(shared));
  } else {
    found->second = std::move(shared);
  }
}

void WindowViews::record(const Arrival& call, std::string_view note_id, WindowView view) {
  std::lock_guard lock(mutex_);
  Held held = held_now(call.window);
  if (held.list && held.list->order > call.order) return;
  auto at = std::lower_bound(held.entries.begin(), held.entries.end(), note_id,
                             [](const Entry& entry, std::string_view id) { return entry.note_id < id; });
  if (at == held.entries.end() || at->note_id != note_id) {
    held.entries.insert(at, Entry{std::string(note_id), std::move(view), call.order});
  } else if (at->order <= call.order) {
    *at = Entry{std::string(note_id), std::move(view), call.order};
  } else {
    return;
  }
  replace(call.window, std::move(held));
}

void WindowViews::record_list(const Arrival& call, int64_t last_stamp) {
  std::lock_guard lock(mutex_);
  const Held& current = held_now(call.window);
  if (current.list && current.list->order > call.order) return;
  // What a later call answered stays.
  Held held{List{last_stamp, call.order}, {}};
  for (const Entry& entry : current.entries) {
    if (entry.order > call.order) held.entries.push_back(entry);
  }
  replace(call.window, std::move(held));
}

void WindowViews::record_deleted(const Arrival& call, std::string_view note_id) {
  std::lock_guard lock(mutex_);
  Held held = held_now(call.window);
  const auto found = find_entry(held.entries, note_id);
  if (found != held.entries.end()) {
    if (found->order > call.order) return;
    held.entries.erase(found);
  }
  // A note deleted has no stamp, so the list says nothing of it any more.
  replace(call.window, std::move(held));
}

void WindowViews::close_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  const auto found = views_.find(window);
  if (found != views_.end()) views_.erase(found);
}

}  // namespace vellumark::sync::versions
