#include "commands/records.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace vellumark::commands {
namespace {

using Json = nlohmann::ordered_json;

Json item_json(const ChecklistItemResponse& item) {
  Json json = Json::object();
  json["id"] = item.id;
  json["text"] = item.text;
  json["completed"] = item.completed;
  json["position"] = item.position;
  return json;
}

Json note_json(const NoteResponse& note) {
  Json json = Json::object();
  json["id"] = note.id;
  json["type"] = note.type;
  json["title"] = note.title;
  json["content"] = note.content;
  json["color"] = note.color;
  json["pinned"] = note.pinned;
  json["archived"] = note.archived;
  json["deletedAt"] = note.deleted_at ? Json(*note.deleted_at) : Json(nullptr);
  json["version"] = note.version;
  json["syncState"] = note.sync_state;
  json["createdAt"] = note.created_at;
  json["updatedAt"] = note.updated_at;
  json["checklistItems"] = Json::array();
  for (const ChecklistItemResponse& item : note.checklist_items) json["checklistItems"].push_back(item_json(item));
  return json;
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
  Json json = Json::array();
  for (const NoteResponse& note : notes) json.push_back(note_json(note));
  return compact(json);
}

}  // namespace vellumark::commands
