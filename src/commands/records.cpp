/*
 * Turns stored notes into the records the page receives, and those records or the rows themselves
 * into JSON text. The conversions move strings from their by-value arguments, so a caller hands
 * over what it no longer needs or pays for a copy. The writers first estimate the length, reserve
 * it once, then append member by member to a single string. A saved note's answer reuses the text
 * of a plain note and reopens its end to add members. Nothing here can report a failure or keeps
 * state between calls.
 */
#include "commands/records.h"

#include <utility>

#include "json/writer.h"

namespace vellumark::commands {
namespace {

// The answer is written straight into one string: the list of every note is the largest answer
// the page asks for, and building it as a document first cost more than reading it from the store.
// Templates over the page's records and the store's rows, which share their members' names: the
// list of every note is written straight from the rows, without converting each note first.
template <class Item>
void append_item(std::string& out, const Item& item) {
  out += "{\"id\":";
  json::append_string(out, item.id);
  out += ",\"text\":";
  json::append_string(out, item.text);
  out += ",\"completed\":";
  json::append_bool(out, item.completed);
  out += ",\"position\":";
  json::append_integer(out, item.position);
  out += '}';
}

// The closing brace must stay the last character appended, because write_saved_note removes it to
// add members. Commas between notes are left to the caller.
template <class Note>
void append_note(std::string& out, const Note& note) {
  out += "{\"id\":";
  json::append_string(out, note.id);
  out += ",\"type\":";
  json::append_string(out, note.type);
  out += ",\"title\":";
  json::append_string(out, note.title);
  out += ",\"content\":";
  json::append_string(out, note.content);
  out += ",\"color\":";
  json::append_string(out, note.color);
  out += ",\"pinned\":";
  json::append_bool(out, note.pinned);
  out += ",\"archived\":";
  json::append_bool(out, note.archived);
  out += ",\"deletedAt\":";
  // A note without a deletion time still carries the key, with null as its value.
  if (note.deleted_at) {
    json::append_string(out, *note.deleted_at);
  } else {
    out += "null";
  }
  out += ",\"version\":";
  json::append_integer(out, note.version);
  out += ",\"syncState\":";
  json::append_string(out, note.sync_state);
  out += ",\"createdAt\":";
  json::append_string(out, note.created_at);
  out += ",\"updatedAt\":";
  json::append_string(out, note.updated_at);
  out += ",\"checklistItems\":[";
  for (size_t i = 0; i < note.checklist_items.size(); ++i) {
    if (i != 0) out += ',';
    append_item(out, note.checklist_items[i]);
  }
  out += "]}";
}

// Room for the note without escapes, so the answer is mostly written without growing.
template <class Note>
size_t expected_size(const Note& note) {
  // These cover the keys, punctuation and short values. An item has 40 fixed characters, 4 quotes
  // and up to 5 for the flag, which leaves 11 of 60 for the position and a comma. A new member in
  // the append functions calls for a larger figure; too small a one costs only a reallocation.
  constexpr size_t kNoteKeys = 200;
  constexpr size_t kItemKeys = 60;
  size_t size = kNoteKeys + note.id.size() + note.type.size() + note.title.size() + note.content.size() +
                note.color.size() + (note.deleted_at ? note.deleted_at->size() : 0) + note.sync_state.size() +
                note.created_at.size() + note.updated_at.size();
  for (const auto& item : note.checklist_items) size += kItemKeys + item.id.size() + item.text.size();
  return size;
}

}  // namespace

// The item's note id is dropped here; to_checklist_items puts it back from its argument.
ChecklistItemResponse to_item_response(db::ChecklistItem item) {
  return {std::move(item.id), std::move(item.text), item.completed, item.position};
}

NoteResponse to_note_response(db::Note note) {
  // The values are matched by position, so their order must follow the field order of
  // NoteResponse. The items start empty and are moved in below.
  NoteResponse response{std::move(note.id),
                        std::move(note.type),
                        std::move(note.title),
                        std::move(note.content),
                        std::move(note.color),
                        note.pinned,
                        note.archived,
                        std::move(note.deleted_at),
                        note.version,
                        std::move(note.sync_state),
                        std::move(note.created_at),
                        std::move(note.updated_at),
                        {}};
  response.checklist_items.reserve(note.checklist_items.size());
  for (db::ChecklistItem& item : note.checklist_items)
    response.checklist_items.push_back(to_item_response(std::move(item)));
  return response;
}

// Gives each item `note_id` as its owner and keeps the order and positions as they came.
std::vector<db::ChecklistItem> to_checklist_items(std::vector<ChecklistItemResponse> items,
                                                  const std::string& note_id) {
  std::vector<db::ChecklistItem> converted;
  converted.reserve(items.size());
  for (ChecklistItemResponse& item : items) {
    converted.push_back({std::move(item.id), note_id, std::move(item.text), item.completed, item.position});
  }
  return converted;
}

std::string write_note_response(const NoteResponse& note) {
  std::string out;
  out.reserve(expected_size(note));
  append_note(out, note);
  return out;
}

template <class Note>
std::string write_note_list(const std::vector<Note>& notes) {
  // Two for the brackets, and one per note for its comma. The last note has none, so one character
  // is spare; an empty list gives "[]".
  size_t size = 2;
  for (const Note& note : notes) size += expected_size(note) + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i != 0) out += ',';
    append_note(out, notes[i]);
  }
  out += ']';
  return out;
}

std::string write_note_responses(const std::vector<NoteResponse>& notes) { return write_note_list(notes); }

std::string write_saved_note(const SavedNote& saved) {
  std::string out = write_note_response(saved.note);
  // An ordinary save is answered as the bare note: the extra keys are left out, not sent as null
  // or false.
  if (!saved.copy && !saved.restored) return out;
  out.pop_back();  // the note's closing brace: what follows are more of its members
  // Each added member brings its own leading comma, so either one or both can follow the note:
  // {"id":…} becomes {"id":…,"restored":true}.
  if (saved.copy) {
    out += ",\"conflictCopy\":{\"id\":";
    json::append_string(out, saved.copy->id);
    out += ",\"title\":";
    json::append_string(out, saved.copy->title);
    out += "}";
  }
  if (saved.restored) out += ",\"restored\":true";
  out += "}";
  return out;
}

std::string write_note_responses(const std::vector<db::Note>& notes) { return write_note_list(notes); }

}  // namespace vellumark::commands
