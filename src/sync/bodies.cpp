/*
 * Maps a stored note field by field onto the create and update requests, which share one
 * conversion for their checklist items.
 */
#include "sync/bodies.h"

namespace vellumark::sync {

std::vector<api::ApiChecklistItem> to_api_items(const std::vector<db::ChecklistItem>& items) {
  std::vector<api::ApiChecklistItem> converted;
  converted.reserve(items.size());
  for (const db::ChecklistItem& item : items) {
    // The owning note's id is not carried over; the values are positional, so their order must
    // match the api struct's fields.
    converted.push_back(api::ApiChecklistItem{item.id, item.text, item.completed, item.position});
  }
  return converted;
}

// Leaves out the pinned and archived flags and the version, which update_body carries.
api::ApiCreateNoteRequest create_body(const db::Note& note) {
  return api::ApiCreateNoteRequest{note.id,    note.type,  note.title,
                                   note.content, note.color, to_api_items(note.checklist_items)};
}

// The version sent is the caller's argument; note.version is not read, so the two may differ.
api::ApiUpdateNoteRequest update_body(const db::Note& note, int32_t version) {
  api::ApiUpdateNoteRequest body;
  body.title = note.title;
  body.content = note.content;
  body.color = note.color;
  body.pinned = note.pinned;
  body.archived = note.archived;
  // Only a restore needs null on the wire; a note without a deletion time sends no key at all.
  if (note.deleted_at) body.deleted_at = json::Patch<std::string>::set(*note.deleted_at);
  body.version = version;
  body.checklist_items = to_api_items(note.checklist_items);
  return body;
}

}  // namespace vellumark::sync
