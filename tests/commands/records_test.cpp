/*
 * Checks how stored notes become answers and how those answers are written as JSON text. The first
 * tests compare with literal structs and strings; the later ones build the same answer as an
 * ordered nlohmann document and require the direct writers to give the same bytes. stored_note()
 * is the common starting point, which tests alter as they need, and note_cases() feeds both the
 * single-note comparison and the list comparison. The list test also turns answers back into rows,
 * so that both kinds of input are held to one expected text.
 */
#include "commands/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace vellumark::commands {
namespace {

// Returns a new value on each call, so a test may alter its own copy. deleted_at stays unset,
// which the test expecting a null deletedAt relies on.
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
  // stored_note() leaves this unset, and with it unset on both sides a field that was not copied
  // would go unnoticed.
  note.deleted_at = "2024-02-01T00:00:00+00:00";
  const NoteResponse response = to_note_response(note);
  // The expected value is filled by position, so reordering the members of NoteResponse changes
  // what these literals mean; two swapped strings would still compile.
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
  // The positions run 5, -1, 5 and the id "b" comes twice, so sorting by position or merging equal
  // ids would change the result.
  const std::vector<ChecklistItemResponse> items = {{"b", "x", false, 5}, {"a", "", true, -1}, {"b", "y", false, 5}};
  const std::vector<db::ChecklistItem> converted = to_checklist_items(items, "n9");
  EXPECT_EQ(converted, (std::vector<db::ChecklistItem>{
                           {"b", "n9", "x", false, 5}, {"a", "n9", "", true, -1}, {"b", "n9", "y", false, 5}}));
  // The way back drops the note id again, so the round trip must end with exactly the list it
  // began with.
  std::vector<ChecklistItemResponse> back;
  for (const db::ChecklistItem& item : converted) back.push_back(to_item_response(item));
  EXPECT_EQ(back, items);
}

TEST(WriteNoteResponse, EveryKeyInOrderWithNullAndEmptyList) {
  db::Note note = stored_note();
  note.type = "text";
  note.checklist_items.clear();
  // Compared as text and not parsed, so key order, spacing, the written null and the empty list
  // all count.
  EXPECT_EQ(
      write_note_response(to_note_response(note)),
      R"({"id":"n1","type":"text","title":"Shopping","content":"","color":"yellow","pinned":true,)"
      R"("archived":false,"deletedAt":null,"version":7,"syncState":"pending",)"
      R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00.123+00:00","checklistItems":[]})");
}

TEST(WriteNoteResponse, ItemsDeletionTimeAndEscapes) {
  db::Note note = stored_note();
  // The quote, backslash and tab must come out escaped, while the two UTF-8 bytes and the slash in
  // the tag pass through unchanged. The space after \xA9 is needed where it stands: a hex digit
  // there would be read as part of the escape.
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
  // The type is spelled out because stored rows are accepted as well, and bare braces would not
  // say which list is meant.
  EXPECT_EQ(write_note_responses(std::vector<NoteResponse>{}), "[]");
  db::Note second = stored_note();
  second.id = "n2";
  const std::vector<NoteResponse> notes = {to_note_response(stored_note()), to_note_response(second)};
  // The expected text is joined from the single-note writer, so this checks the brackets, the
  // comma and the order; the content of a note is left to the tests above.
  EXPECT_EQ(write_note_responses(notes),
            "[" + write_note_response(notes[0]) + "," + write_note_response(notes[1]) + "]");
}

TEST(WriteSavedNote, TheNoteAloneOrWithTheCopyThatHoldsTheSave) {
  const NoteResponse note = to_note_response(stored_note());
  const std::string alone = write_note_response(note);
  EXPECT_EQ(write_saved_note(SavedNote{note, std::nullopt}), alone);
  const std::string copied = write_saved_note(SavedNote{note, SavedNote::Copy{"c1", "\"Plan\" (conflict copy)"}});
  // The copy is a last member inside the note's own object: the closing brace is cut off, the
  // member is added and the brace follows again. The raw string needs its x delimiter because the
  // title's end, a parenthesis followed by a quote, would otherwise close it.
  EXPECT_EQ(copied, alone.substr(0, alone.size() - 1) +
                        R"x(,"conflictCopy":{"id":"c1","title":"\"Plan\" (conflict copy)"}})x");
}

// The answers were written as nlohmann documents before they were written directly; the bytes
// must not change, for any note.
using Document = nlohmann::ordered_json;

// An ordered document keeps the order of insertion, so the pairs below fix the key order that the
// writer has to match.
Document reference_note(const NoteResponse& note) {
  // Made an array from the start, because a default document is null and a note without items
  // would then give null instead of [].
  Document items = Document::array();
  for (const ChecklistItemResponse& item : note.checklist_items) {
    items.push_back(
        Document{{"id", item.id}, {"text", item.text}, {"completed", item.completed}, {"position", item.position}});
  }
  return Document{{"id", note.id},
                  {"type", note.type},
                  {"title", note.title},
                  {"content", note.content},
                  {"color", note.color},
                  {"pinned", note.pinned},
                  {"archived", note.archived},
                  {"deletedAt", note.deleted_at ? Document(*note.deleted_at) : Document(nullptr)},
                  {"version", note.version},
                  {"syncState", note.sync_state},
                  {"createdAt", note.created_at},
                  {"updatedAt", note.updated_at},
                  {"checklistItems", items}};
}

std::string reference_text(const Document& document) {
  // Indent -1 gives the compact form, false leaves UTF-8 unescaped, and replace puts U+FFFD where
  // bytes are invalid; the default handler would throw on the broken end of hard_text().
  return document.dump(-1, ' ', false, Document::error_handler_t::replace);
}

// Quotes, backslashes, every control character, DEL, UTF-8 of two, three and four bytes, and bytes
// that are no UTF-8 at all (which only a fault could put in a note).
std::string hard_text(const std::string& lead) {
  std::string text = lead + " \"quoted\" back\\slash ";
  // Starts at 0, so the text holds a NUL in its middle; code that treats it as a C string would
  // cut it there.
  for (int byte = 0; byte < 0x20; ++byte) text += static_cast<char>(byte);
  return text + "\x7F caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 </script> broken \xC3 \xED\xA0\x80 \xF0\x9F";
}

NoteResponse plain_note() { return to_note_response(stored_note()); }

struct NoteCase {
  const char* name;
  NoteResponse note;
  VELLUMARK_PRINT_AS_NAME(NoteCase)
};

// The order shows in the list test, which adds these cases one at a time.
std::vector<NoteCase> note_cases() {
  std::vector<NoteCase> cases;
  cases.push_back({"Plain", plain_note()});

  NoteResponse no_items = plain_note();
  no_items.checklist_items.clear();
  cases.push_back({"NoItemsAndNoDeletionTime", no_items});

  NoteResponse deleted = plain_note();
  deleted.deleted_at = "2024-02-01T00:00:00+00:00";
  deleted.pinned = false;
  deleted.archived = true;
  cases.push_back({"DeletedAndArchived", deleted});

  NoteResponse hard;
  // The members are listed by hand, so a new text member of NoteResponse is not covered until it
  // is added here.
  for (std::string* field : {&hard.id, &hard.type, &hard.title, &hard.content, &hard.color, &hard.sync_state,
                             &hard.created_at, &hard.updated_at}) {
    *field = hard_text("field");
  }
  hard.deleted_at = hard_text("deleted");
  hard.checklist_items = {{hard_text("item"), hard_text("text"), true, 0}, {"", "", false, 1}};
  cases.push_back({"EveryEscapeInEveryText", hard});

  NoteResponse empty;
  // Set but empty, which differs from unset: it must be written as "" and not as null.
  empty.deleted_at = "";
  empty.checklist_items = {{"", "", false, 0}};
  cases.push_back({"EmptyTexts", empty});

  NoteResponse extremes = plain_note();
  // The minimum is -2147483648, whose magnitude does not fit in int32_t, so a writer that negated
  // the number before taking its digits would go wrong here.
  extremes.version = std::numeric_limits<int32_t>::min();
  extremes.checklist_items = {{"a", "min", false, std::numeric_limits<int32_t>::min()},
                              {"b", "minus one", true, -1},
                              {"c", "zero", false, 0},
                              {"d", "max", true, std::numeric_limits<int32_t>::max()}};
  cases.push_back({"ExtremeIntegers", extremes});

  // A note has one version, so the upper limit needs a case of its own beside the lower one.
  NoteResponse largest = plain_note();
  largest.version = std::numeric_limits<int32_t>::max();
  cases.push_back({"LargestVersion", largest});
  return cases;
}

// The instantiated suite is called Note/DirectWriting, which keeps it apart from the plain TEST
// further down that uses the bare suite name.
class DirectWriting : public testing::TestWithParam<NoteCase> {};

TEST_P(DirectWriting, SameBytesAsTheDocument) {
  EXPECT_EQ(write_note_response(GetParam().note), reference_text(reference_note(GetParam().note)));
}

INSTANTIATE_TEST_SUITE_P(Note, DirectWriting, testing::ValuesIn(note_cases()), testing_support::CaseName());

// The note as the store holds it, its items with their note_id.
db::Note as_stored(const NoteResponse& note) {
  // Filled by position in the member order of db::Note. The items of an answer carry no note id,
  // so the note's own id is handed to each.
  return {note.id,
          note.type,
          note.title,
          note.content,
          note.color,
          note.pinned,
          note.archived,
          note.deleted_at,
          note.version,
          note.sync_state,
          note.created_at,
          note.updated_at,
          to_checklist_items(note.checklist_items, note.id)};
}

// The list is written from the records and, for get_all_notes, straight from the store's rows.
TEST(DirectWriting, ListsOfNotesSameBytesAsTheDocument) {
  std::vector<NoteResponse> notes;
  std::vector<db::Note> rows;
  Document documents = Document::array();
  EXPECT_EQ(write_note_responses(notes), reference_text(documents));
  EXPECT_EQ(write_note_responses(rows), reference_text(documents));
  // Both lists grow by one case per pass, so the seven passes compare lists of one to seven notes,
  // and the first failing label names the note whose addition broke the match.
  for (const NoteCase& row : note_cases()) {
    notes.push_back(row.note);
    rows.push_back(as_stored(row.note));
    documents.push_back(reference_note(row.note));
    EXPECT_EQ(write_note_responses(notes), reference_text(documents)) << "up to " << row.name;
    EXPECT_EQ(write_note_responses(rows), reference_text(documents)) << "rows up to " << row.name;
  }
}

}  // namespace
}  // namespace vellumark::commands
