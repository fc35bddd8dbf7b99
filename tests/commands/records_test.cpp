#include "commands/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::commands {
namespace {

db::Note stored_note() {
  db::Note note;
  note.id = "n1";
  note.type = "checklist";
  note.title = "Shopping";
  note.content = "";
  note.color = "yellow";
  note.pinned = true;
  note.archived = false;
  note.version = 7;
  note.sync_state = "pending";
  note.created_at = "2024-01-01T00:00:00+00:00";
  note.updated_at = "2024-01-02T00:00:00.123+00:00";
  note.checklist_items = {{"i1", "n1", "Milk", true, 0}, {"i2", "n1", "Eggs", false, 1}};
  return note;
}

TEST(ToNoteResponse, CopiesEveryFieldAndDropsTheItemsNoteId) {
  db::Note note = stored_note();
  note.deleted_at = "2024-02-01T00:00:00+00:00";
  const NoteResponse response = to_note_response(note);
  EXPECT_EQ(response, (NoteResponse{"n1",
                                    "checklist",
                                    "Shopping",
                                    "",
                                    "yellow",
                                    true,
                                    false,
                                    "2024-02-01T00:00:00+00:00",
                                    7,
                                    "pending",
                                    "2024-01-01T00:00:00+00:00",
                                    "2024-01-02T00:00:00.123+00:00",
                                    {{"i1", "Milk", true, 0}, {"i2", "Eggs", false, 1}}}));
}

TEST(ToChecklistItems, KeepsOrderAndSuppliesTheNoteId) {
  const std::vector<ChecklistItemResponse> items = {{"b", "x", false, 5}, {"a", "", true, -1}, {"b", "y", false, 5}};
  const std::vector<db::ChecklistItem> converted = to_checklist_items(items, "n9");
  EXPECT_EQ(converted, (std::vector<db::ChecklistItem>{
                           {"b", "n9", "x", false, 5}, {"a", "n9", "", true, -1}, {"b", "n9", "y", false, 5}}));
  std::vector<ChecklistItemResponse> back;
  for (const db::ChecklistItem& item : converted) back.push_back(to_item_response(item));
  EXPECT_EQ(back, items);
}

TEST(WriteNoteResponse, EveryKeyInOrderWithNullAndEmptyList) {
  db::Note note = stored_note();
  note.type = "text";
  note.checklist_items.clear();
  EXPECT_EQ(
      write_note_response(to_note_response(note)),
      R"({"id":"n1","type":"text","title":"Shopping","content":"","color":"yellow","pinned":true,)"
      R"("archived":false,"deletedAt":null,"version":7,"syncState":"pending",)"
      R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00.123+00:00","checklistItems":[]})");
}

TEST(WriteNoteResponse, ItemsDeletionTimeAndEscapes) {
  db::Note note = stored_note();
  note.title = "\"Quote\" \\ tab\t caf\xC3\xA9 </b>";
  note.deleted_at = "2024-02-01T00:00:00+00:00";
  note.version = -1;
  EXPECT_EQ(write_note_response(to_note_response(note)),
            "{\"id\":\"n1\",\"type\":\"checklist\",\"title\":\"\\\"Quote\\\" \\\\ tab\\t caf\xC3\xA9 </b>\","
            "\"content\":\"\",\"color\":\"yellow\",\"pinned\":true,\"archived\":false,"
            "\"deletedAt\":\"2024-02-01T00:00:00+00:00\",\"version\":-1,\"syncState\":\"pending\","
            "\"createdAt\":\"2024-01-01T00:00:00+00:00\",\"updatedAt\":\"2024-01-02T00:00:00.123+00:00\","
            "\"checklistItems\":[{\"id\":\"i1\",\"text\":\"Milk\",\"completed\":true,\"position\":0},"
            "{\"id\":\"i2\",\"text\":\"Eggs\",\"completed\":false,\"position\":1}]}");
}

TEST(WriteNoteResponses, ArrayInListOrder) {
  EXPECT_EQ(write_note_responses({}), "[]");
  db::Note second = stored_note();
  second.id = "n2";
  const std::vector<NoteResponse> notes = {to_note_response(stored_note()), to_note_response(second)};
  EXPECT_EQ(write_note_responses(notes),
            "[" + write_note_response(notes[0]) + "," + write_note_response(notes[1]) + "]");
}

}  // namespace
}  // namespace vellumark::commands
