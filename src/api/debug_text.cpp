// One-line debug texts of the service's records, as they appear in the version-conflict message.
#include <string>

#include "api/records.h"
#include "json/reader.h"

namespace vellumark::api {
namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// Each element goes to the debug_text overload for its type, so one template serves both checklist
// items and labels. An empty list gives "[]".
template <class T>
std::string list_text(const std::vector<T>& elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The separator goes before each element except the first, so two labels read "[ApiLabel
    // {...}, ApiLabel {...}]" with no trailing comma.
    if (i > 0) text += ", ";
    text += debug_text(elements[i]);
  }
  return text + "]";
}

}  // namespace

std::string debug_text(const ApiChecklistItem& item) {
  return "ApiChecklistItem { id: " + json::debug_quoted(item.id) + ", text: " + json::debug_quoted(item.text) +
         ", completed: " + flag(item.completed) + ", position: " + std::to_string(item.position) + " }";
}

std::string debug_text(const ApiLabel& label) {
  return "ApiLabel { id: " + json::debug_quoted(label.id) + ", name: " + json::debug_quoted(label.name) +
         ", color: " + json::debug_quoted(label.color) + " }";
}

std::string debug_text(const ApiNote& note) {
  // The Some(...) wrapper keeps a deletion time that is present but empty apart from a missing
  // one, which prints as None.
  const std::string deleted_at = note.deleted_at ? "Some(" + json::debug_quoted(*note.deleted_at) + ")" : "None";
  // The names printed are the C++ members', not the JSON keys: note_type stands here where the
  // body has "type", and created_at where it has "createdAt".
  return "ApiNote { id: " + json::debug_quoted(note.id) + ", note_type: " + json::debug_quoted(note.note_type) +
         ", title: " + json::debug_quoted(note.title) + ", content: " + json::debug_quoted(note.content) +
         ", color: " + json::debug_quoted(note.color) + ", pinned: " + flag(note.pinned) +
         ", archived: " + flag(note.archived) + ", deleted_at: " + deleted_at +
         ", version: " + std::to_string(note.version) + ", created_at: " + json::debug_quoted(note.created_at) +
         ", updated_at: " + json::debug_quoted(note.updated_at) +
         ", checklist_items: " + list_text(note.checklist_items) + ", labels: " + list_text(note.labels) + " }";
}

// The server note is printed whole through the ApiNote overload, its items and labels included.
std::string debug_text(const ConflictError& conflict) {
  return "ConflictError { error: " + json::debug_quoted(conflict.error) + ", server: " + debug_text(conflict.server) +
         " }";
}

}  // namespace vellumark::api
