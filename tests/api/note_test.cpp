/*
 * Pins how server notes, lists of notes and version-conflict replies are read from JSON, down to
 * the exact wording and column of an error, and how the records print for debugging. Many tests
 * build a body with note_json(), at times splicing in keys or editing the text, and compare the
 * parsed record with expected_note(), so those two helpers must change together. Failing inputs
 * sit in two tables, each run through a parameterised suite that flattens the result with
 * outcome(). Success flattens to "ok", so a case that unexpectedly parses shows up as a plain
 * string mismatch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.h"
#include "support/case_name.h"

namespace vellumark::api {
namespace {

template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().message();
}

// The ten required keys of a server note; `extra` is spliced in before the closing brace.
std::string note_json(std::string_view extra = "") {
  return R"({"id":"n1","type":"text","title":"T","content":"C","color":"yellow","pinned":false,"archived":true,)"
         R"("version":4,"createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-02T00:00:00+00:00")" +
         std::string(extra) + "}";
}

// The record that note_json() without extras must parse to. pinned, deleted_at and both lists are
// left at their defaults, so the comparisons also depend on those being false, absent and empty.
ApiNote expected_note() {
  ApiNote note;
  note.id = "n1";
  note.note_type = "text";
  note.title = "T";
  note.content = "C";
  note.color = "yellow";
  note.archived = true;
  note.version = 4;
  note.created_at = "2024-01-01T00:00:00+00:00";
  note.updated_at = "2024-01-02T00:00:00+00:00";
  return note;
}

TEST(ReadApiNote, RequiredKeysAloneGiveNoDeletionTimeAndEmptyLists) {
  auto note = read_api_note_body(note_json());
  ASSERT_TRUE(note.ok()) << note.error().message();
  EXPECT_EQ(*note, expected_note());
  EXPECT_EQ(*read_api_note_body(" \r\n" + note_json() + "\t\n"), expected_note());
  // White space after the note is skipped and the fault is placed on the `x`: the space is column
  // size + 1, the `x` size + 2.
  EXPECT_EQ(outcome(read_api_note_body(note_json() + " x")),
            "trailing characters at line 1 column " + std::to_string(note_json().size() + 2));
}

TEST(ReadApiNote, ReadsEveryField) {
  // The checklist item is given as an array and the label as an object, so both forms are read
  // inside one note. `owner` and `size` are unknown keys whose values are skipped; 1e400 is too
  // large for a double, yet it must not fail the read.
  auto note = read_api_note_body(note_json(
      R"(,"deletedAt":"2024-03-01T10:00:00.123+00:00","checklistItems":[["i","x",true,0]],)"
      R"("labels":[{"id":"l","name":"Work","color":"red"}],"owner":{"nested":[1,2,{"a":null}]},"size":1e400)"));
  ASSERT_TRUE(note.ok()) << note.error().message();
  ApiNote expected = expected_note();
  expected.deleted_at = "2024-03-01T10:00:00.123+00:00";
  expected.checklist_items = {{"i", "x", true, 0}};
  expected.labels = {{"l", "Work", "red"}};
  EXPECT_EQ(*note, expected);
}

TEST(ReadApiNote, NullOrAbsentDeletionTimeAndEmptyListsReadAlike) {
  // The third body uses the snake_case key, which counts as unknown: its "x" is dropped and the
  // deletion time stays absent.
  for (const char* extra : {R"(,"deletedAt":null)", R"(,"checklistItems":[],"labels":[])", R"(,"deleted_at":"x")"}) {
    auto note = read_api_note_body(note_json(extra));
    ASSERT_TRUE(note.ok()) << note.error().message();
    EXPECT_EQ(*note, expected_note()) << extra;
  }
}

TEST(ReadApiNote, PositionalFormMayLeaveOffTheLists) {
  // Left without its closing bracket so that each check below can end the array in its own way. It
  // holds the elements up to updatedAt, with null for the deletion time.
  const std::string eleven = R"(["n1","text","T","C","yellow",false,true,null,4,"2024-01-01T00:00:00+00:00",)"
                             R"("2024-01-02T00:00:00+00:00")";
  EXPECT_EQ(*read_api_note_body(eleven + "]"), expected_note());
  ApiNote full = expected_note();
  full.checklist_items = {{"i", "x", false, 1}};
  EXPECT_EQ(*read_api_note_body(eleven + R"(,[["i","x",false,1]],[]])"), full);
  // The array so far is 103 characters long; `,[],[],` takes it to 110, so column 111 is the extra
  // `1` and not the comma before it.
  EXPECT_EQ(outcome(read_api_note_body(eleven + ",[],[],1]")), "trailing characters at line 1 column 111");
  // Ten elements stop before updatedAt, which has no default, so the read fails at the closing
  // bracket. The message still asks for 13 elements although 11 are enough.
  EXPECT_EQ(outcome(read_api_note_body(R"(["n1","text","T","C","yellow",false,true,null,4,"c"])")),
            "invalid length 10, expected struct ApiNote with 13 elements at line 1 column 52");
}

// text owns its bytes because one conflict case is concatenated at start-up; a view would be left
// pointing into a destroyed temporary.
struct ReadCase {
  const char* name;
  std::string text;
  const char* expected;
};

// The columns show when a fault is noticed. A missing key is noticed at the closing brace, and the
// first one in declared order is named. A repeated key is noticed at the end of its second name,
// before its value: in DeletedAtTwiceAfterNull that name spans columns 19 to 29, and the earlier
// null already counts as a value. A wrong type is reported as soon as it is read, so
// `{"pinned":1}` complains about the 1 and not about the absent id.
const ReadCase kNoteFailures[] = {
    {"EmptyObject", "{}", "missing field `id` at line 1 column 2"},
    {"FirstMissingInDeclaredOrder", R"({"id":"n","type":"t","content":"c"})",
     "missing field `title` at line 1 column 35"},
    {"DeletedAtTwiceAfterNull", R"({"deletedAt":null,"deletedAt":"x"})",
     "duplicate field `deletedAt` at line 1 column 29"},
    {"ChecklistItemsNull", R"({"checklistItems":null})", "invalid type: null, expected a sequence at line 1 column 22"},
    {"LabelsNull", R"({"labels":null})", "invalid type: null, expected a sequence at line 1 column 14"},
    {"VersionAboveRange", R"({"version":2147483648})",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 21"},
    {"VersionBelowRange", R"({"version":-2147483649})",
     "invalid value: integer `-2147483649`, expected i32 at line 1 column 22"},
    {"VersionFraction", R"({"version":3.0})", "invalid type: floating point `3.0`, expected i32 at line 1 column 14"},
    {"VersionString", R"({"version":"3"})", "invalid type: string \"3\", expected i32 at line 1 column 14"},
    {"PinnedOne", R"({"pinned":1})", "invalid type: integer `1`, expected a boolean at line 1 column 11"},
    {"PinnedString", R"({"pinned":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 16"},
    {"TitleNumber", R"({"title":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
    {"SnakeCaseKeyIsUnknown",
     R"({"id":"n","type":"t","title":"","content":"","color":"","pinned":true,)"
     R"("archived":false,"version":1,"created_at":"x","updatedAt":"y"})",
     "missing field `createdAt` at line 1 column 132"},
    {"UnknownKeyWithMalformedValue", R"({"id":"n","x":[1 2]})", "expected `,` or `]` at line 1 column 18"},
    {"LabelMissingAKey", R"({"labels":[{"id":"l","name":"a"}]})", "missing field `color` at line 1 column 32"},
    {"BadItem", R"({"checklistItems":[["i","x",true]]})",
     "invalid length 3, expected struct ApiChecklistItem with 4 elements at line 1 column 33"},
    {"InvalidUtf8InTitle", "{\"id\":\"n\",\"title\":\"a\xE2\x82\"}", "invalid UTF-8 in string at line 1 column 21"},
    {"Null", "null", "invalid type: null, expected struct ApiNote at line 1 column 4"},
    {"Empty", "", "EOF while parsing a value at line 1 column 0"},
};

class NoteFailures : public testing::TestWithParam<ReadCase> {};

TEST_P(NoteFailures, NameTheFault) { EXPECT_EQ(outcome(read_api_note_body(GetParam().text)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(ApiNote, NoteFailures, testing::ValuesIn(kNoteFailures), testing_support::CaseName());

TEST(ReadApiNote, VersionRangeEnds) {
  // The lower bound is written as a subtraction because 2147483648 does not fit an int; negating
  // it would give a wider type, and the two pairs would no longer share one type.
  for (const auto& [text, version] : {std::pair{"2147483647", 2147483647}, std::pair{"-2147483648", -2147483647 - 1}}) {
    std::string body = note_json();
    // 11 is the length of `"version":4`, so the key and its old value are replaced together.
    body.replace(body.find("\"version\":4"), 11, std::string("\"version\":") + text);
    auto note = read_api_note_body(body);
    ASSERT_TRUE(note.ok()) << note.error().message();
    EXPECT_EQ(note->version, version);
  }
}

TEST(ReadApiNotes, ReadsTheListInOrder) {
  ApiNote second = expected_note();
  second.id = "n2";
  std::string second_json = note_json(R"(,"score":-1e400)");
  // Replaces the first `"n1"`, which is the id's value; the quotes keep the match from hitting
  // other text.
  second_json.replace(second_json.find("\"n1\""), 4, "\"n2\"");
  auto listed = read_api_notes("[" + note_json() + "," + second_json + "]");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<ApiNote>{expected_note(), second}));
  EXPECT_EQ(*read_api_notes(" [ ] "), std::vector<ApiNote>{});
}

TEST(ReadApiNotes, OneBadNoteFailsTheWholeList) {
  std::string third = note_json();
  // Erases from the comma before the key, so what remains is valid JSON that merely lacks
  // updatedAt.
  third.erase(third.find(",\"updatedAt\""), std::string_view(R"(,"updatedAt":"2024-01-02T00:00:00+00:00")").size());
  // A full note is 191 characters and the cut one 151. With the opening bracket and two commas, 1
  // + 191 + 1 + 191 + 1 + 151 = 536, the closing brace of the third note: columns run through the
  // whole list and do not restart for each note.
  EXPECT_EQ(outcome(read_api_notes("[" + note_json() + "," + note_json() + "," + third + "]")),
            "missing field `updatedAt` at line 1 column 536");
  EXPECT_EQ(outcome(read_api_notes("[null]")), "invalid type: null, expected struct ApiNote at line 1 column 5");
  EXPECT_EQ(outcome(read_api_notes("")), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(outcome(read_api_notes(R"({"notes":[]})")), "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(outcome(read_api_notes("[] []")), "trailing characters at line 1 column 4");
}

TEST(DebugText, NoteWithoutDeletionTimeOrLists) {
  // The debug form prints the record's own field names, such as note_type, not the JSON keys, and
  // shows an absent deletion time as None.
  EXPECT_EQ(debug_text(expected_note()),
            R"(ApiNote { id: "n1", note_type: "text", title: "T", content: "C", color: "yellow", pinned: false, )"
            R"(archived: true, deleted_at: None, version: 4, created_at: "2024-01-01T00:00:00+00:00", )"
            R"(updated_at: "2024-01-02T00:00:00+00:00", checklist_items: [], labels: [] })");
}

TEST(DebugText, NoteWithEverything) {
  ApiNote note = expected_note();
  // The quotes and the line break must come out escaped, keeping the printed note on one line.
  note.title = "Say \"hi\"\n";
  note.deleted_at = "2024-03-01T10:00:00+00:00";
  note.version = -2;
  note.checklist_items = {{"a", "x", true, 0}, {"b", "y", false, 1}};
  note.labels = {{"l", "Work", "red"}};
  EXPECT_EQ(
      debug_text(note),
      R"(ApiNote { id: "n1", note_type: "text", title: "Say \"hi\"\n", content: "C", color: "yellow", )"
      R"(pinned: false, archived: true, deleted_at: Some("2024-03-01T10:00:00+00:00"), version: -2, )"
      R"(created_at: "2024-01-01T00:00:00+00:00", updated_at: "2024-01-02T00:00:00+00:00", checklist_items: )"
      R"([ApiChecklistItem { id: "a", text: "x", completed: true, position: 0 }, ApiChecklistItem { id: "b", )"
      R"(text: "y", completed: false, position: 1 }], labels: [ApiLabel { id: "l", name: "Work", color: "red" }] })");
}

TEST(ReadConflictError, ObjectOrArrayWithTheServiceNote) {
  const ConflictError expected{"Version conflict", expected_note()};
  // The keys may come in either order, an unknown `detail` between them is skipped, and the space
  // after the object is allowed.
  EXPECT_EQ(*read_conflict_error(R"({"server":)" + note_json() + R"(,"detail":[1],"error":"Version conflict"} )"),
            expected);
  EXPECT_EQ(*read_conflict_error(R"(["Version conflict",)" + note_json() + "]"), expected);
  EXPECT_EQ(debug_text(expected),
            "ConflictError { error: \"Version conflict\", server: " + debug_text(expected_note()) + " }");
}

// Faults inside the nested note keep their column in the whole reply: in EmptyServerNote the inner
// object closes at column 12, where its missing id is reported before `error` is reached.
const ReadCase kConflictFailures[] = {
    {"PlainText", "Version conflict", "expected value at line 1 column 1"},
    {"String", R"("Version conflict")",
     "invalid type: string \"Version conflict\", expected struct ConflictError at line 1 column 18"},
    {"NoServer", R"({"error":"x"})", "missing field `server` at line 1 column 13"},
    {"EmptyServerNote", R"({"server":{},"error":"x"})", "missing field `id` at line 1 column 12"},
    {"ErrorTwice", R"({"error":"x","error":"y"})", "duplicate field `error` at line 1 column 20"},
    {"BadServerNote", R"({"error":"x","server":{"id":1}})",
     "invalid type: integer `1`, expected a string at line 1 column 29"},
    {"ShortArray", R"(["x"])", "invalid length 1, expected struct ConflictError with 2 elements at line 1 column 5"},
    {"TrailingText", R"({"error":"x","server":)" + note_json() + "} x", ""},
};

class ConflictFailures : public testing::TestWithParam<ReadCase> {};

TEST_P(ConflictFailures, NameTheFault) {
  const std::string message = outcome(read_conflict_error(GetParam().text));
  // An empty expectation marks the case whose column depends on the length of note_json(); only
  // the start of the message is compared there, so extending that helper does not break it.
  if (*GetParam().expected == '\0') {
    EXPECT_THAT(message, testing::StartsWith("trailing characters"));
  } else {
    EXPECT_EQ(message, GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(ConflictError, ConflictFailures, testing::ValuesIn(kConflictFailures),
                         testing_support::CaseName());

}  // namespace
}  // namespace vellumark::api
