// The rows of the note store, as the repository reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::db {

// One row of checklist_items. Items of a note are listed in ascending `position`, which is unique
// within the note.
struct ChecklistItem {
  std::string id;
  std::string note_id;
  std::string text;
  bool completed = false;
  int32_t position = 0;

  bool operator==(const ChecklistItem&) const = default;
};

// One row of notes. `type` is "text", "checklist", "voice" or "conversation"; `sync_state` is
// "synced", "pending", "conflict" or "error": the table refuses other values. Reads fill
// `checklist_items`; upsert_note ignores them.
struct Note {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  std::string color;
  bool pinned = false;
  bool archived = false;
  std::optional<std::string> deleted_at;
  int32_t version = 0;
  std::string sync_state;
  std::string created_at;
  std::string updated_at;
  std::vector<ChecklistItem> checklist_items;

  bool operator==(const Note&) const = default;
};

// The next_attempt_at of a parked outbox entry: no time, so it is never due. It keeps its row, its
// last_error and its place before the note's later entries, and it is still counted.
inline constexpr std::string_view kParked = "parked";

// One entry of the outbox, pending_mutations. `operation` is "create", "update" or "delete";
// `payload` is the request body for the notes web service as JSON text, opaque to the store.
struct PendingMutation {
  std::string id;
  std::string note_id;
  std::string operation;
  std::string payload;
  int32_t version = 0;
  int32_t retry_count = 0;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string next_attempt_at;
  // The identity key of the account the change belongs to; none for a change made signed out,
  // which goes to the first account that syncs it.
  std::optional<std::string> account;

  bool operator==(const PendingMutation&) const = default;
};

// What the sync knows of a note's copy on the notes web service, keyed by note_id.
struct SyncVersion {
  std::string note_id;
  int32_t server_version = 0;             // the service's version last seen here
  std::optional<int32_t> pushed_version;  // the `version` of this device's last change it accepted
  // When the service's note of that version was created: a note deleted and created again under its
  // id starts again at version 1, and only this tells its lives apart. None when not known.
  std::optional<std::string> server_created_at;

  bool operator==(const SyncVersion&) const = default;
};

// Where a note's window stood and how large it was, keyed by note_id.
struct WindowPlacement {
  std::string note_id;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool always_on_top = false;
  std::optional<int32_t> display_index;

  bool operator==(const WindowPlacement&) const = default;
};

}  // namespace vellumark::db
