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

bool is_current(const db::SyncVersion* record, int32_t server_version) {
  return record != nullptr && record->server_version == server_version;
}

Status record_own_change(db::Connection& connection, std::string_view note_id, int32_t service_version,
                         int32_t entry_version) {
  return db::set_sync_version(connection, db::SyncVersion{std::string(note_id), service_version, entry_version});
}

Status record_seen(db::Connection& connection, std::string_view note_id, int32_t service_version) {
  return db::set_sync_version(connection, db::SyncVersion{std::string(note_id), service_version, std::nullopt});
}

Status forget(db::Connection& connection, std::string_view note_id) {
  VM_TRY(db::remove_sync_version(connection, note_id));
  return db::clear_window_mark(connection, note_id);
}

Status mark_window_stale(db::Connection& connection, std::string_view note_id) {
  return db::set_window_mark(connection, note_id);
}

Result<bool> window_is_stale(db::Connection& connection, std::string_view note_id) {
  return db::has_window_mark(connection, note_id);
}

Status window_loaded(db::Connection& connection, std::string_view note_id) {
  return db::clear_window_mark(connection, note_id);
}

}  // namespace vellumark::sync::versions
