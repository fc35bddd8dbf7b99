// The field tables of the service's records.
#include <algorithm>

#include "api/records.h"
#include "json/record.h"

namespace vellumark::api {

// Works on its own copy of the list, or on the caller's if that was moved in. The sort is stable,
// so items sharing a position keep the order they came in: positions 2, 1, 1 become the two 1s in
// their old order, then the 2.
std::vector<ApiChecklistItem> in_position_order(std::vector<ApiChecklistItem> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const ApiChecklistItem& a, const ApiChecklistItem& b) { return a.position < b.position; });
  return items;
}
namespace {

// Row order is part of the format, since a record may also come as an array: ["a", "b", false, 1]
// fills id, text, completed and position in turn. Moving a row changes what such an array means.
constexpr json::Field<ApiChecklistItem> kChecklistItemFields[] = {
    json::field<&ApiChecklistItem::id>("id"),
    json::field<&ApiChecklistItem::text>("text"),
    json::field<&ApiChecklistItem::completed>("completed"),
    json::field<&ApiChecklistItem::position>("position"),
};
constexpr json::Record<ApiChecklistItem> kChecklistItem{"ApiChecklistItem", kChecklistItemFields};

constexpr json::Field<ApiLabel> kLabelFields[] = {
    json::field<&ApiLabel::id>("id"),
    json::field<&ApiLabel::name>("name"),
    json::field<&ApiLabel::color>("color"),
};
constexpr json::Record<ApiLabel> kLabel{"ApiLabel", kLabelFields};

// The two lists may be missing (then empty), so an array form of 11 or 12 elements is complete.
constexpr json::Field<ApiNote> kNoteFields[] = {
    json::field<&ApiNote::id>("id"),
    json::field<&ApiNote::note_type>("type"),
    json::field<&ApiNote::title>("title"),
    json::field<&ApiNote::content>("content"),
    json::field<&ApiNote::color>("color"),
    json::field<&ApiNote::pinned>("pinned"),
    json::field<&ApiNote::archived>("archived"),
    json::field<&ApiNote::deleted_at>("deletedAt"),
    json::field<&ApiNote::version>("version"),
    json::field<&ApiNote::created_at>("createdAt"),
    json::field<&ApiNote::updated_at>("updatedAt"),
    json::defaulted_field<&ApiNote::checklist_items, read_api_checklist_item>("checklistItems"),
    json::defaulted_field<&ApiNote::labels, read_api_label>("labels"),
};
// One table serves a note inside a list or a conflict, through read_api_note, and a note that is
// the whole body, through read_api_note_body.
constexpr json::Record<ApiNote> kNote{"ApiNote", kNoteFields};

// The server note inside a conflict body is a whole record of its own.
Status read_conflict_server(json::Reader& reader, ConflictError& conflict, json::Form) {
  // Reads from the same reader, which is thereby left just behind the note for the rest of the
  // conflict. The form of the outer record is ignored, because the note settles its own: an object
  // may hold a note written as an array.
  auto note = read_api_note(reader);
  // A failed note is reported with its own error, and conflict.server is left untouched.
  if (!note.ok()) return std::move(note).error();
  conflict.server = std::move(note).value();
  return ok_status();
}

// "server" names its reader by hand because its value is a nested record; the row marks it as
// required.
constexpr json::Field<ConflictError> kConflictFields[] = {
    json::field<&ConflictError::error>("error"),
    {"server", json::Presence::kRequired, &read_conflict_server},
};
constexpr json::Record<ConflictError> kConflict{"ConflictError", kConflictFields};

// Both id and checklist_items are optionals in the request, so an absent list stays distinct from
// an empty one, unlike the lists of ApiNote.
constexpr json::Field<ApiCreateNoteRequest> kCreateRequestFields[] = {
    json::field<&ApiCreateNoteRequest::id>("id"),
    json::field<&ApiCreateNoteRequest::type>("type"),
    json::field<&ApiCreateNoteRequest::title>("title"),
    json::field<&ApiCreateNoteRequest::content>("content"),
    json::field<&ApiCreateNoteRequest::color>("color"),
    json::field<&ApiCreateNoteRequest::checklist_items, read_api_checklist_item>("checklistItems"),
};
constexpr json::Record<ApiCreateNoteRequest> kCreateRequest{"ApiCreateNoteRequest", kCreateRequestFields};

// The rows follow the order in which write_api_update_note_request writes its keys. In the array
// form version is therefore the seventh element and the checklist the eighth.
constexpr json::Field<ApiUpdateNoteRequest> kUpdateRequestFields[] = {
    json::field<&ApiUpdateNoteRequest::title>("title"),
    json::field<&ApiUpdateNoteRequest::content>("content"),
    json::field<&ApiUpdateNoteRequest::color>("color"),
    json::field<&ApiUpdateNoteRequest::pinned>("pinned"),
    json::field<&ApiUpdateNoteRequest::archived>("archived"),
    json::field<&ApiUpdateNoteRequest::deleted_at>("deletedAt"),
    json::field<&ApiUpdateNoteRequest::version>("version"),
    json::field<&ApiUpdateNoteRequest::checklist_items, read_api_checklist_item>("checklistItems"),
};
constexpr json::Record<ApiUpdateNoteRequest> kUpdateRequest{"ApiUpdateNoteRequest", kUpdateRequestFields};

}  // namespace

// Also the element reader for the checklist rows in the tables above and for
// read_api_checklist_items, so an item is read alike wherever it occurs.
Result<ApiChecklistItem> read_api_checklist_item(json::Reader& reader) {
  return json::read_record(reader, kChecklistItem);
}

Result<std::vector<ApiChecklistItem>> read_api_checklist_items(json::Reader& reader) {
  return json::read_list(reader, read_api_checklist_item);
}

Result<ApiLabel> read_api_label(json::Reader& reader) { return json::read_record(reader, kLabel); }

Result<std::vector<ApiLabel>> read_api_labels(json::Reader& reader) { return json::read_list(reader, read_api_label); }

Result<ApiNote> read_api_note(json::Reader& reader) { return json::read_record(reader, kNote); }

// Unlike the single-record bodies, which go through read_whole, the list needs its own reader and
// an explicit check of the end.
Result<std::vector<ApiNote>> read_api_notes(std::string_view body) {
  json::Reader reader(body);
  auto notes = json::read_list(reader, read_api_note);
  if (!notes.ok()) return notes;
  // Comes after the list, since only then does the reader stand where the body should end; a list
  // followed by more text fails here although its notes were read.
  VM_TRY(reader.finish());
  return notes;
}

Result<ApiNote> read_api_note_body(std::string_view body) { return json::read_whole(body, kNote); }

Result<ConflictError> read_conflict_error(std::string_view body) { return json::read_whole(body, kConflict); }

Result<ApiCreateNoteRequest> read_create_payload(std::string_view payload) {
  return json::read_whole(payload, kCreateRequest);
}

// Uses the same strict reading as a response body, so a stored payload with a known key twice is
// an error.
Result<ApiUpdateNoteRequest> read_update_payload(std::string_view payload) {
  return json::read_whole(payload, kUpdateRequest);
}

}  // namespace vellumark::api
