// Request bodies and checklist items as compact JSON, keys in declared order.
#include <nlohmann/json.hpp>

#include "api/records.h"

namespace vellumark::api {
namespace {

using Json = nlohmann::ordered_json;

Json item_json(const ApiChecklistItem& item) {
  Json json = Json::object();
  json["id"] = item.id;
  json["text"] = item.text;
  json["completed"] = item.completed;
  json["position"] = item.position;
  return json;
}

Json items_json(const std::vector<ApiChecklistItem>& items) {
  Json json = Json::array();
  for (const ApiChecklistItem& item : items) json.push_back(item_json(item));
  return json;
}

// nlohmann's compact form escapes exactly as the service's bodies need: \b \t \n \f \r, \u00xx in
// lower case for other control characters, everything else (the solidus included) as is.
Status append_compact(const Json& json, std::string& out) {
  try {
    out += json.dump();
  } catch (const Json::exception& error) {
    return Error(error.what());
  }
  return ok_status();
}

}  // namespace

void write_api_checklist_item(const ApiChecklistItem& item, std::string& out) {
  out += item_json(item).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Status write_api_create_note_request(const ApiCreateNoteRequest& request, std::string& out) {
  Json json = Json::object();
  json["id"] = request.id ? Json(*request.id) : Json(nullptr);
  json["type"] = request.type;
  json["title"] = request.title;
  json["content"] = request.content;
  json["color"] = request.color;
  if (request.checklist_items) json["checklistItems"] = items_json(*request.checklist_items);
  return append_compact(json, out);
}

Status write_api_update_note_request(const ApiUpdateNoteRequest& request, std::string& out) {
  Json json = Json::object();
  if (request.title) json["title"] = *request.title;
  if (request.content) json["content"] = *request.content;
  if (request.color) json["color"] = *request.color;
  if (request.pinned) json["pinned"] = *request.pinned;
  if (request.archived) json["archived"] = *request.archived;
  if (request.deleted_at.clears()) json["deletedAt"] = nullptr;
  if (request.deleted_at.sets()) json["deletedAt"] = request.deleted_at.value();
  json["version"] = request.version;
  if (request.checklist_items) json["checklistItems"] = items_json(*request.checklist_items);
  return append_compact(json, out);
}

}  // namespace vellumark::api
