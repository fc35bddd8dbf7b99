#include "sync/versions.h"

#include <utility>

#include "db/repository.h"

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

bool is_current(const db::SyncVersion* record, const ServiceVersion& seen) {
  if (record == nullptr || record->server_version != seen.version) return false;
  return !record->server_created_at || !seen.created_at || *record->server_created_at == *seen.created_at;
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
  VM_TRY(db::remove_sync_version(connection, note_id));
  // The count row stays behind the record, so that the note, put back later, still counts.
  return db::keep_overwrite_count(connection, note_id);
}

Status count_overwrite(db::Connection& connection, std::string_view note_id) {
  return db::raise_overwrite_count(connection, note_id);
}

Status count_put_back(db::Connection& connection, std::string_view note_id) {
  auto record = db::get_sync_version(connection, note_id);
  if (!record.ok()) return std::move(record).error();
  if (!record->has_value()) {
    // Never known here, or forgotten: a forgotten note keeps a count.
    auto counted = db::get_overwrite_count(connection, note_id);
    if (!counted.ok()) return std::move(counted).error();
    if (!counted->has_value()) return ok_status();
  }
  return db::raise_overwrite_count(connection, note_id);
}

Result<int32_t> overwrite_count(db::Connection& connection, std::string_view note_id) {
  auto counted = db::get_overwrite_count(connection, note_id);
  if (!counted.ok()) return std::move(counted).error();
  return counted->value_or(0);
}

bool is_behind(const std::optional<WindowView>& view, int32_t overwrites) {
  return view && view->overwrites != overwrites;
}

WindowViews::Held WindowViews::held_by(std::string_view window) const {
  std::lock_guard lock(mutex_);
  const auto found = views_.find(window);
  return found == views_.end() ? Held() : found->second;
}

void WindowViews::record(std::string_view window, std::string_view note_id, WindowView view) {
  std::lock_guard lock(mutex_);
  auto of_window = views_.find(window);
  if (of_window == views_.end()) of_window = views_.emplace(std::string(window), Held()).first;
  const auto found = of_window->second.find(note_id);
  if (found == of_window->second.end()) {
    of_window->second.emplace(std::string(note_id), view);
  } else if (view.overwrites >= found->second.overwrites) {
    found->second = view;
  }
}

}  // namespace vellumark::sync::versions
