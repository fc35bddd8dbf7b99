// The records that cross between the page and the note commands, and their conversions from and to
// the store's rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/records.h"
#include "json/patch.h"

namespace vellumark::commands {

// One checklist item, in arguments and in results.
struct ChecklistItemResponse {
  std::string id;
  std::string text;
  bool completed = false;
  int32_t position = 0;

  bool operator==(const ChecklistItemResponse&) const = default;
};

// The argument of create_note.
struct CreateNoteCommand {
  std::optional<std::string> id;  // not given: the command makes one
  std::string type;
  std::string title;
  std::string content;
  std::string color;
  std::optional<std::vector<ChecklistItemResponse>> checklist_items;  // not given: no items written

  bool operator==(const CreateNoteCommand&) const = default;
};

// The argument of update_note: what is not given stays as stored.
struct UpdateNoteCommand {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> color;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  // Keep the stored deletion time, clear it (the page sent null) or set a new one.
  json::Patch<std::string> deleted_at;
  int32_t version = 0;  // the note's version as the page last read it
  // A list, also an empty one, replaces all of the note's items.
  std::optional<std::vector<ChecklistItemResponse>> checklist_items;

  bool operator==(const UpdateNoteCommand&) const = default;
};

// The argument of save_window_position.
struct WindowPositionUpdate {
  std::string note_id;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const WindowPositionUpdate&) const = default;
};

// The argument of open_note_window.
struct OpenNoteWindowRequest {
  std::string note_id;

  bool operator==(const OpenNoteWindowRequest&) const = default;
};

// A note as the page receives it.
struct NoteResponse {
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
  std::vector<ChecklistItemResponse> checklist_items;  // in the store's order, ascending position

  bool operator==(const NoteResponse&) const = default;
};

NoteResponse to_note_response(db::Note note);
// Drops the item's note_id.
ChecklistItemResponse to_item_response(db::ChecklistItem item);
// The items in the same order, each given `note_id`.
std::vector<db::ChecklistItem> to_checklist_items(std::vector<ChecklistItemResponse> items, const std::string& note_id);

// Compact JSON with every key present, in the order of NoteResponse's members (camelCase keys,
// "deletedAt" null when there is none, "checklistItems" [] when empty). Never fails.
std::string write_note_response(const NoteResponse& note);
// A JSON array of notes in list order.
std::string write_note_responses(const std::vector<NoteResponse>& notes);

// What update_note answers: the note as the save left it, or, for a save kept as a conflict copy,
// the note as stored and the copy that holds the save. `restored`: the note had been deleted
// elsewhere, and the save brought it back under its id.
struct SavedNote {
  struct Copy {
    std::string id;
    std::string title;
  };
  NoteResponse note;
  std::optional<Copy> copy;
  bool restored = false;
};
// The note's text as write_note_response writes it; a copy adds the member
// "conflictCopy": {"id": …, "title": …} at the end, a restored note "restored": true.
std::string write_saved_note(const SavedNote& saved);
// The same text from the store's rows, each written as its NoteResponse (items without their note_id).
std::string write_note_responses(const std::vector<db::Note>& notes);

}  // namespace vellumark::commands
