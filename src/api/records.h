// The notes web service's records: what its answers carry and the two request bodies, which are
// also the outbox payloads.
//
// Readers follow the strict rules of src/json: keys exact, a known key twice is an error, unknown
// keys skipped, a record may also come as an array of its fields in declared order, and every
// failure text ends with " at line {} column {}". Texts taken from a response body must be valid
// UTF-8. Writers produce compact JSON with the keys in declared order. All functions are pure and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/patch.h"
#include "json/reader.h"

namespace vellumark::api {

// One checklist item, in answers and in request bodies.
struct ApiChecklistItem {
  std::string id;
  std::string text;
  bool completed = false;
  int32_t position = 0;

  bool operator==(const ApiChecklistItem&) const = default;
};

// The items as the store lists them, by position: the service keeps them in the order they were
// sent, which nothing makes the position order.
std::vector<ApiChecklistItem> in_position_order(std::vector<ApiChecklistItem> items);

// A label the service attaches to a note; read and carried along, used by nothing.
struct ApiLabel {
  std::string id;
  std::string name;
  std::string color;

  bool operator==(const ApiLabel&) const = default;
};

// One note as the service sends it. Texts travel as received: times are not parsed, the type is not
// checked against the note kinds.
struct ApiNote {
  std::string id;
  std::string note_type;  // JSON key "type"
  std::string title;
  std::string content;
  std::string color;
  bool pinned = false;
  bool archived = false;
  std::optional<std::string> deleted_at;
  int32_t version = 0;
  std::string created_at;
  std::string updated_at;
  std::vector<ApiChecklistItem> checklist_items;  // empty when the key is missing
  std::vector<ApiLabel> labels;                   // empty when the key is missing

  bool operator==(const ApiNote&) const = default;
};

// The body of a 409 answer: the service's reason and its current note.
struct ConflictError {
  std::string error;
  ApiNote server;

  bool operator==(const ConflictError&) const = default;
};

// The body of the creating POST, and the payload of a "create" outbox entry.
struct ApiCreateNoteRequest {
  std::optional<std::string> id;  // written as null when absent
  std::string type;
  std::string title;
  std::string content;
  std::string color;
  std::optional<std::vector<ApiChecklistItem>> checklist_items;  // absent: the key is left out

  bool operator==(const ApiCreateNoteRequest&) const = default;
};

// The body of the PATCH, and the payload of an "update" outbox entry: only what changed, plus the
// version. An absent field is left out of the body.
struct ApiUpdateNoteRequest {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> color;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  // Keep: no "deletedAt" key; clear: "deletedAt":null (the note has no deletion time); set: the time.
  json::Patch<std::string> deleted_at;
  int32_t version = 0;
  std::optional<std::vector<ApiChecklistItem>> checklist_items;

  bool operator==(const ApiUpdateNoteRequest&) const = default;
};

// Record readers: the reader stands before one value and is left just behind it.
Result<ApiChecklistItem> read_api_checklist_item(json::Reader& reader);
Result<std::vector<ApiChecklistItem>> read_api_checklist_items(json::Reader& reader);
Result<ApiLabel> read_api_label(json::Reader& reader);
Result<std::vector<ApiLabel>> read_api_labels(json::Reader& reader);
Result<ApiNote> read_api_note(json::Reader& reader);

// A whole GET body: one array of notes, in array order; one bad note fails the whole list.
Result<std::vector<ApiNote>> read_api_notes(std::string_view body);
// A whole POST or PATCH answer: one note and nothing after it but white space.
Result<ApiNote> read_api_note_body(std::string_view body);
// A whole 409 body: one ConflictError and nothing after it but white space.
Result<ConflictError> read_conflict_error(std::string_view body);

// What the sync uses to read a stored "create" or "update" outbox payload back into the request it
// sends. The whole text is one record; only white space may follow it. An update payload keeps the
// three states of `deletedAt`: its null reads back as "clear", never as absent.
Result<ApiCreateNoteRequest> read_create_payload(std::string_view payload);
Result<ApiUpdateNoteRequest> read_update_payload(std::string_view payload);

// Writers append compact JSON to `out`. Control characters are written as \b \t \n \f \r or
// \u00xx; "/", U+007F and non-ASCII characters are written unchanged. The request writers fail only
// on text that is not UTF-8, with the JSON writer's message.
void write_api_checklist_item(const ApiChecklistItem& item, std::string& out);
Status write_api_create_note_request(const ApiCreateNoteRequest& request, std::string& out);
Status write_api_update_note_request(const ApiUpdateNoteRequest& request, std::string& out);

// One-line debug texts, as in `ApiChecklistItem { id: "a", text: "b", completed: false, position: 1 }`.
std::string debug_text(const ApiChecklistItem& item);
std::string debug_text(const ApiLabel& label);
std::string debug_text(const ApiNote& note);
std::string debug_text(const ConflictError& conflict);

}  // namespace vellumark::api
