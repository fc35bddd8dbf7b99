#include "commands/records.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace vellumark::commands {
namespace {

using Json = nlohmann::ordered_json;

// Objects are built whole with their keys in order, each map sized once: the list of every note is
// the largest answer the page asks for.
Json item_json(const ChecklistItemResponse& item) {
  Json::object_t object;
  object.reserve(4);
  object.emplace("id", item.id);
  object.emplace("text", item.text);
  object.emplace("completed", item.completed);
  object.emplace("position", item.position);
  return Json(std::move(object));
}

Json note_json(const NoteResponse& note) {
  Json::array_t items;
  items.reserve(note.checklist_items.size());
  for (const ChecklistItemResponse& item : note.checklist_items) items.push_back(item_json(item));
  Json::object_t object;
  object.reserve(13);
  object.emplace("id", note.id);
  object.emplace("type", note.type);
  object.emplace("title", note.title);
  object.emplace("content", note.content);
  object.emplace("color", note.color);
  object.emplace("pinned", note.pinned);
  object.emplace("archived", note.archived);
  object.emplace("deletedAt", note.deleted_at ? Json(*note.deleted_at) : Json(nullptr));
  object.emplace("version", note.version);
  object.emplace("syncState", note.sync_state);
  object.emplace("createdAt", note.created_at);
  object.emplace("updatedAt", note.updated_at);
  object.emplace("checklistItems", std::move(items));
  return Json(std::move(object));
}

// Every text here came through the store or the strict reader, so it is UTF-8; the replacing
// handler only keeps a broken byte from turning into an exception.
std::string compact(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

ChecklistItemResponse to_item_response(db::ChecklistItem item) {
  return {std::move(item.id), std::move(item.text), item.completed, item.position};
}

NoteResponse to_note_response(db::Note note) {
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

std::vector<db::ChecklistItem> to_checklist_items(std::vector<ChecklistItemResponse> items,
                                                  const std::string& note_id) {
  std::vector<db::ChecklistItem> converted;
  converted.reserve(items.size());
  for (ChecklistItemResponse& item : items) {
    converted.push_back({std::move(item.id), note_id, std::move(item.text), item.completed, item.position});
  }
  return converted;
}

std::string write_note_response(const NoteResponse& note) { return compact(note_json(note)); }

std::string write_note_responses(const std::vector<NoteResponse>& notes) {
  Json::array_t list;
  list.reserve(notes.size());
  for (const NoteResponse& note : notes) list.push_back(note_json(note));
  return compact(Json(std::move(list)));
}

}  // namespace vellumark::commands
