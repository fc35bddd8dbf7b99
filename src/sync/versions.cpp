#include "sync/versions.h"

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

const WindowView* WindowViews::Arrival::view_of(std::string_view note_id) const {
  if (!held) return nullptr;
  const auto found = held->find(note_id);
  return found == held->end() ? nullptr : &found->second.view;
}

WindowViews::Arrival WindowViews::arrive(std::string_view window) {
  std::lock_guard lock(mutex_);
  const auto found = views_.find(window);
  return Arrival{std::string(window), ++arrivals_, found == views_.end() ? nullptr : found->second};
}

// Views are replaced, never changed in place: an arrival keeps what the window held then, however
// long its call runs.
template <class Change>
void WindowViews::change(const Arrival& call, Change&& apply) {
  std::lock_guard lock(mutex_);
  auto found = views_.find(call.window);
  auto held = found == views_.end() ? std::make_shared<Held>() : std::make_shared<Held>(*found->second);
  apply(*held);
  if (found == views_.end()) {
    views_.emplace(call.window, std::move(held));
  } else {
    found->second = std::move(held);
  }
}

void WindowViews::record(const Arrival& call, std::string_view note_id, WindowView view) {
  change(call, [&](Held& held) {
    const auto found = held.find(note_id);
    if (found == held.end()) {
      held.emplace(std::string(note_id), Entry{std::move(view), call.order});
    } else if (found->second.order <= call.order) {
      found->second = Entry{std::move(view), call.order};
    }
  });
}

void WindowViews::record_list(const Arrival& call, const std::vector<db::WriteStamp>& listed) {
  change(call, [&](Held& held) {
    Held now;
    for (const db::WriteStamp& note : listed) {
      const auto found = held.find(note.note_id);
      if (found != held.end() && found->second.order > call.order) {
        now.emplace(note.note_id, std::move(found->second));
      } else {
        now.emplace(note.note_id, Entry{WindowView{note.stamp, nullptr}, call.order});
      }
    }
    // A note the list lacks keeps only a view that a later call recorded.
    for (auto& [note_id, entry] : held) {
      if (entry.order > call.order) now.emplace(note_id, std::move(entry));
    }
    held = std::move(now);
  });
}

void WindowViews::record_deleted(const Arrival& call, std::string_view note_id) {
  change(call, [&](Held& held) {
    const auto found = held.find(note_id);
    if (found != held.end() && found->second.order <= call.order) held.erase(found);
  });
}

void WindowViews::close_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  const auto found = views_.find(window);
  if (found != views_.end()) views_.erase(found);
}

}  // namespace vellumark::sync::versions
