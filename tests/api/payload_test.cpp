/*
 * Pins the JSON contract of the create and update payloads in both directions: what the readers
 * accept or refuse, and the exact bytes the writers produce. The central concern is keeping
 * absent, null and empty values apart, since an update treats a deletion time left out differently
 * from one set to null. Reader tests use literal payloads, with failures held in tables that
 * compare whole error messages. Writer tests go through written(), and the last two tests feed its
 * output back to the readers and demand an equal request, so a change to one side has to be
 * matched on the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.h"
#include "support/case_name.h"

namespace vellumark::api {
namespace {

using DeletedAt = json::Patch<std::string>;

template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().message();
}

// Starts from an empty string, so the result is the payload alone. The check inside is non-fatal:
// a failed write marks the test as failed but still returns whatever out holds.
std::string written(const ApiCreateNoteRequest& request) {
  std::string out;
  EXPECT_TRUE(write_api_create_note_request(request, out).ok());
  return out;
}

std::string written(const ApiUpdateNoteRequest& request) {
  std::string out;
  EXPECT_TRUE(write_api_update_note_request(request, out).ok());
  return out;
}

// The values follow the struct's declaration order. The list is left absent, which is a different
// state from an empty list; callers that need one fill it in afterwards.
ApiCreateNoteRequest text_note(std::optional<std::string> id) {
  return {std::move(id), "text", "T", "C", "yellow", std::nullopt};
}

TEST(ReadCreatePayload, ObjectAndArrayFormsReadAlike) {
  // Both items have position 0: positions are taken as given, neither renumbered nor required to
  // be unique.
  const ApiCreateNoteRequest expected{
      "n1", "checklist", "T", "", "blue", std::vector<ApiChecklistItem>{{"i1", "a", false, 0}, {"i2", "b", true, 0}}};
  const char* const kPayloads[] = {
      R"({"id":"n1","type":"checklist","title":"T","content":"","color":"blue","checklistItems":[)"
      R"({"id":"i1","text":"a","completed":false,"position":0},["i2","b",true,0]]})",
      R"( {"checklistItems":[["i1","a",false,0],["i2","b",true,0]],"color":"blue","content":"","title":"T",)"
      "\n\t\"\\u0074ype\":\"checklist\",\"labels\":[{\"x\":[]}],\"id\":\"n1\"}\r\n ",
      R"(["n1","checklist","T","","blue",[["i1","a",false,0],["i2","b",true,0]]])",
  };
  for (const char* payload : kPayloads) {
    auto request = read_create_payload(payload);
    ASSERT_TRUE(request.ok()) << request.error().message() << "\n" << payload;
    EXPECT_EQ(*request, expected) << payload;
  }
}

TEST(ReadCreatePayload, AbsentNullAndEmptyAreKeptApart) {
  struct Row {
    const char* payload;
    std::optional<std::string> id;
    std::optional<std::vector<ApiChecklistItem>> items;
  };
  // For id and the list, a missing key and null both read as absent, while "" and [] stay present.
  // Keys are case-sensitive, so `Id` is unknown and leaves id absent.
  const Row rows[] = {
      {R"({"type":"t","title":"","content":"","color":""})", std::nullopt, std::nullopt},
      {R"({"id":null,"type":"t","title":"","content":"","color":"","checklistItems":null})", std::nullopt,
       std::nullopt},
      {R"({"Id":"x","type":"t","title":"","content":"","color":"","checklistItems":[]})", std::nullopt,
       std::vector<ApiChecklistItem>{}},
      {R"({"id":"","type":"t","title":"","content":"","color":""})", "", std::nullopt},
      {R"([null,"t","","","",null])", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    auto request = read_create_payload(row.payload);
    ASSERT_TRUE(request.ok()) << request.error().message() << "\n" << row.payload;
    EXPECT_EQ(request->id, row.id) << row.payload;
    EXPECT_EQ(request->checklist_items, row.items) << row.payload;
  }
}

// The payload is only a view, so rows must be built from string literals or other storage that
// outlives the table.
struct PayloadCase {
  const char* name;
  std::string_view payload;
  const char* expected;
};

// An empty object is faulted for `type`, not `id`, because id may be left out. The array form has
// no such leniency: it needs six elements, with null standing in for an absent id or list. A null
// still counts as a first occurrence, so in IdNullThenText the second `id`, ending at column 15,
// is a duplicate.
const PayloadCase kCreateFailures[] = {
    {"EmptyObject", "{}", "missing field `type` at line 1 column 2"},
    {"Empty", "", "EOF while parsing a value at line 1 column 0"},
    {"WhiteSpaceOnly", " \n\t", "EOF while parsing a value at line 2 column 1"},
    {"Null", "null", "invalid type: null, expected struct ApiCreateNoteRequest at line 1 column 4"},
    {"IdAsNumber", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
    {"TitleTwiceWithEqualValues", R"({"title":"a","title":"a"})", "duplicate field `title` at line 1 column 20"},
    {"IdNullThenText", R"({"id":null,"id":"x"})", "duplicate field `id` at line 1 column 15"},
    {"ItemsAsObject", R"({"checklistItems":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
    {"ItemAsString", R"({"checklistItems":["x"]})",
     "invalid type: string \"x\", expected struct ApiChecklistItem at line 1 column 22"},
    {"ItemAsNull", R"({"checklistItems":[null]})",
     "invalid type: null, expected struct ApiChecklistItem at line 1 column 23"},
    {"SecondItemWithoutPosition",
     R"({"type":"t","title":"","content":"","color":"","checklistItems":[["a","x",true,1],{"id":"b","text":"y","completed":false}]})",
     "missing field `position` at line 1 column 121"},
    {"FiveElements", R"([null,"t","","",""])",
     "invalid length 5, expected struct ApiCreateNoteRequest with 6 elements at line 1 column 19"},
    {"SevenElements", R"([null,"t","","","",null,null])", "trailing characters at line 1 column 25"},
    {"SecondObject", R"({"type":"t","title":"","content":"","color":""}{})", "trailing characters at line 1 column 48"},
    {"TrailingComma", R"({"type":"t","title":"","content":"","color":""},)", "trailing characters at line 1 column 48"},
    {"RawTabInTitle", "{\"title\":\"a\tb\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
};

class CreateFailures : public testing::TestWithParam<PayloadCase> {};

TEST_P(CreateFailures, NameTheFirstFault) {
  EXPECT_EQ(outcome(read_create_payload(GetParam().payload)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Payloads, CreateFailures, testing::ValuesIn(kCreateFailures), testing_support::CaseName());

TEST(ReadCreatePayload, UnknownKeysMayRepeatAndNestWithinTheBudget) {
  // Puts `depth` nested arrays under an unknown key that has already appeared once, so repeating
  // an unknown key is shown to be no duplicate error.
  const auto payload = [](int depth) {
    return R"({"x":1,"type":"t","x":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + R"(,"title":"","content":"","color":""})";
  };
  EXPECT_EQ(outcome(read_create_payload(payload(127))), "ok");
  EXPECT_EQ(outcome(read_create_payload(R"({"type":"text","title":"T","content":"C","color":"y","x":1e400})")), "ok");
  // The text before the brackets is 22 characters long, so the 128th bracket stands at column 150.
  // The limit therefore applies to skipped values too, and 127 arrays inside the object are the
  // deepest that pass.
  EXPECT_EQ(outcome(read_create_payload(payload(128))), "recursion limit exceeded at line 1 column 150");
}

TEST(ReadUpdatePayload, VersionAloneLeavesEverythingElseAbsent) {
  auto request = read_update_payload(R"({"version":3})");
  ASSERT_TRUE(request.ok()) << request.error().message();
  // Compares the whole request, so a field that wrongly became present would be noticed, not just
  // a wrong version.
  ApiUpdateNoteRequest expected;
  expected.version = 3;
  EXPECT_EQ(*request, expected);
  EXPECT_EQ(written(*request), R"({"version":3})");
}

TEST(ReadUpdatePayload, DeletedAtKeepsItsThreeStates) {
  struct Row {
    const char* payload;
    DeletedAt expected;
  };
  // A missing key means keep, null means clear, and a string, even an empty one, means set. In the
  // array form the sixth element is the deletion time; it cannot be left out, so null there reads
  // as clear and not as keep.
  const Row rows[] = {
      {R"({"version":3})", DeletedAt::keep()},
      {R"({"version":3,"deletedAt":null})", DeletedAt::clear()},
      {R"({"deletedAt":"2024-05-01T12:00:00+00:00","version":3})", DeletedAt::set("2024-05-01T12:00:00+00:00")},
      {R"({"deletedAt":"","version":3})", DeletedAt::set("")},
      {R"([null,null,null,null,null,null,3,null])", DeletedAt::clear()},
      {R"([null,null,null,null,null,"x",3,null])", DeletedAt::set("x")},
  };
  for (const Row& row : rows) {
    auto request = read_update_payload(row.payload);
    ASSERT_TRUE(request.ok()) << request.error().message() << "\n" << row.payload;
    EXPECT_EQ(request->deleted_at, row.expected) << row.payload;
  }
}

TEST(ReadUpdatePayload, ValuesAsTheyStand) {
  // Zero and negative versions are accepted as they stand; the only limit on the number is the
  // 32-bit range.
  for (const auto& [text, version] : {std::pair{"-2147483648", -2147483647 - 1}, std::pair{"-1", -1}, std::pair{"0", 0},
                                      std::pair{"2147483647", 2147483647}}) {
    auto request = read_update_payload(std::string(R"({"version":)") + text + "}");
    ASSERT_TRUE(request.ok()) << request.error().message();
    EXPECT_EQ(request->version, version);
  }
  // Keys that belong to a full note but not to an update, such as id and createdAt, are skipped,
  // as are `Title` and `deleted_at`, whose spelling does not match. A null `pinned` reads as
  // absent, while the empty title and empty list count as changes.
  auto request = read_update_payload(
      R"({"id":"n1","type":"text","Title":"x","deleted_at":"y","createdAt":"c","updatedAt":"u","labels":[],)"
      R"("pinned":null,"checklistItems":[],"title":"","version":1})");
  ASSERT_TRUE(request.ok()) << request.error().message();
  ApiUpdateNoteRequest expected;
  expected.title = "";
  expected.version = 1;
  expected.checklist_items = std::vector<ApiChecklistItem>{};
  EXPECT_EQ(*request, expected);
}

// Version is the one required key, and null does not satisfy it in either form: in
// NullVersionInArray the six nulls before it are accepted and the seventh, ending at column 35,
// fails. The array form needs eight elements, so SevenElements fails for want of the list although
// an object could omit that key. A boolean must be a real one; 0 is not taken as false.
const PayloadCase kUpdateFailures[] = {
    {"EmptyObject", "{}", "missing field `version` at line 1 column 2"},
    {"NoVersion", R"({"title":"a","deletedAt":null,"checklistItems":[]})",
     "missing field `version` at line 1 column 50"},
    {"DeletedAtTwiceAfterNull", R"({"deletedAt":null,"deletedAt":"x","version":1})",
     "duplicate field `deletedAt` at line 1 column 29"},
    {"PinnedTwiceEqual", R"({"pinned":true,"pinned":true})", "duplicate field `pinned` at line 1 column 23"},
    {"VersionNull", R"({"version":null})", "invalid type: null, expected i32 at line 1 column 15"},
    {"VersionString", R"({"version":"3"})", "invalid type: string \"3\", expected i32 at line 1 column 14"},
    {"VersionWholeFraction", R"({"version":1.0})",
     "invalid type: floating point `1.0`, expected i32 at line 1 column 14"},
    {"VersionAboveRange", R"({"version":2147483648})",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 21"},
    {"PinnedZero", R"({"pinned":0})", "invalid type: integer `0`, expected a boolean at line 1 column 11"},
    {"DeletedAtZero", R"({"deletedAt":0})", "invalid type: integer `0`, expected a string at line 1 column 14"},
    {"DeletedAtFalse", R"({"deletedAt":false})",
     "invalid type: boolean `false`, expected a string at line 1 column 18"},
    {"ItemsAsString", R"({"checklistItems":"[]"})",
     "invalid type: string \"[]\", expected a sequence at line 1 column 22"},
    {"SevenElements", R"([null,null,null,null,null,null,7])",
     "invalid length 7, expected struct ApiUpdateNoteRequest with 8 elements at line 1 column 33"},
    {"NineElements", R"([null,null,null,null,null,null,7,null,null])", "trailing characters at line 1 column 39"},
    {"NullVersionInArray", R"([null,null,null,null,null,null,null,null])",
     "invalid type: null, expected i32 at line 1 column 35"},
    {"Null", "null", "invalid type: null, expected struct ApiUpdateNoteRequest at line 1 column 4"},
    {"TrailingText", "{\"version\":1}\n x", "trailing characters at line 2 column 2"},
};

class UpdateFailures : public testing::TestWithParam<PayloadCase> {};

TEST_P(UpdateFailures, NameTheFirstFault) {
  EXPECT_EQ(outcome(read_update_payload(GetParam().payload)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Payloads, UpdateFailures, testing::ValuesIn(kUpdateFailures), testing_support::CaseName());

TEST(WriteApiCreateNoteRequest, WritesEveryKeyButAnAbsentList) {
  EXPECT_EQ(written(text_note("n1")), R"({"id":"n1","type":"text","title":"T","content":"C","color":"yellow"})");
  // An absent id is still written, as null, whereas an absent list leaves its key out altogether.
  EXPECT_EQ(written(text_note(std::nullopt)),
            R"({"id":null,"type":"text","title":"T","content":"C","color":"yellow"})");
  ApiCreateNoteRequest with_empty_list = text_note("n1");
  // emplace() makes the list present but empty. Without it the key would be missing from the
  // output instead of being `[]`.
  with_empty_list.checklist_items.emplace();
  EXPECT_EQ(written(with_empty_list),
            R"({"id":"n1","type":"text","title":"T","content":"C","color":"yellow","checklistItems":[]})");
  ApiCreateNoteRequest with_items = text_note("n1");
  with_items.checklist_items = std::vector<ApiChecklistItem>{{"a", "x", true, 0}, {"b", "y", false, -1}};
  EXPECT_EQ(
      written(with_items),
      R"({"id":"n1","type":"text","title":"T","content":"C","color":"yellow","checklistItems":[)"
      R"({"id":"a","text":"x","completed":true,"position":0},{"id":"b","text":"y","completed":false,"position":-1}]})");
}

TEST(WriteApiCreateNoteRequest, EscapesTexts) {
  ApiCreateNoteRequest request = text_note("n/1");
  // The space after \x01 is needed: a hex escape runs on through hex digits, so the letters of
  // "caf" would otherwise be drawn into it.
  request.title = "\"q\" \\ line\nbreak \x01 caf\xC3\xA9 \xE2\x82\xAC";
  // Quotes, backslashes and control characters are escaped, while the slash in the id and the
  // non-ASCII letters go out unchanged as UTF-8.
  EXPECT_EQ(written(request),
            "{\"id\":\"n/1\",\"type\":\"text\",\"title\":\"\\\"q\\\" \\\\ line\\nbreak \\u0001 "
            "caf\xC3\xA9 \xE2\x82\xAC\",\"content\":\"C\",\"color\":\"yellow\"}");
  EXPECT_EQ(*read_create_payload(written(request)), request);
}

TEST(WriteApiCreateNoteRequest, ReportsTextThatIsNotUtf8) {
  ApiCreateNoteRequest request = text_note("n1");
  request.title = "\xFF";
  // The starting text shows that a failed write leaves the caller's string untouched, even though
  // the id before the bad title could already have been written.
  std::string out = "kept";
  EXPECT_FALSE(write_api_create_note_request(request, out).ok());
  EXPECT_EQ(out, "kept");
}

TEST(WriteApiUpdateNoteRequest, WritesPresentKeysInOrder) {
  ApiUpdateNoteRequest request;
  request.version = 3;
  request.deleted_at = DeletedAt::clear();
  // Clearing must be written as an explicit null, since leaving the key out would read back as
  // keep. The other unset fields produce no key.
  EXPECT_EQ(written(request), R"({"deletedAt":null,"version":3})");

  // The initialisers follow the struct's declaration order, which is also the order of the written
  // keys; swapping the two neighbouring booleans would still compile.
  ApiUpdateNoteRequest full{"t",    "c",
                            "blue", true,
                            false,  DeletedAt::set("2024-05-01T12:00:00+00:00"),
                            -2,     std::vector<ApiChecklistItem>{{"a", "x", false, 1}}};
  EXPECT_EQ(written(full), R"({"title":"t","content":"c","color":"blue","pinned":true,"archived":false,)"
                           R"("deletedAt":"2024-05-01T12:00:00+00:00","version":-2,)"
                           R"("checklistItems":[{"id":"a","text":"x","completed":false,"position":1}]})");
}

TEST(UpdatePayload, EveryCombinationReadsBackEqual) {
  const DeletedAt deleted_at_states[] = {DeletedAt::keep(), DeletedAt::clear(), DeletedAt::set("2024-05-01T12:00:00Z")};
  // Each of the six low bits decides whether one optional field is present. With three deletion
  // states per mask, 64 × 3 = 192 requests go through the writer and the reader.
  for (unsigned present = 0; present < 64; ++present) {
    for (const DeletedAt& deleted_at : deleted_at_states) {
      ApiUpdateNoteRequest request;
      if (present & 1u) request.title = "ti\"tle";
      if (present & 2u) request.content = "";
      if (present & 4u) request.color = "gr\xC3\xBCn";
      // The value comes from a different bit than the presence, so present-but-false is covered as
      // well: mask 8 gives pinned = false, mask 24 gives pinned = true with archived = false.
      if (present & 8u) request.pinned = (present & 16u) != 0;
      if (present & 16u) request.archived = (present & 1u) != 0;
      if (present & 32u)
        request.checklist_items =
            present & 1u ? std::vector<ApiChecklistItem>{} : std::vector<ApiChecklistItem>{{"i", "\t", true, 5}};
      request.deleted_at = deleted_at;
      // Runs from -30 to 33, so negative, zero and positive versions all make the trip.
      request.version = static_cast<int32_t>(present) - 30;
      const std::string payload = written(request);
      auto read_back = read_update_payload(payload);
      // Fatal on purpose: the next line dereferences the result, which holds no request when the
      // read failed. The payload is printed to identify the failing combination.
      ASSERT_TRUE(read_back.ok()) << read_back.error().message() << "\n" << payload;
      EXPECT_EQ(*read_back, request) << payload;
    }
  }
}

TEST(CreatePayload, EveryShapeReadsBackEqual) {
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("n1")}) {
    // List 0 is absent, 1 empty and 2 filled. With three ids that makes nine shapes, and an empty
    // id must not collapse into an absent one.
    for (int list = 0; list < 3; ++list) {
      ApiCreateNoteRequest request = text_note(id);
      if (list == 1) request.checklist_items.emplace();
      // The two items share an id and a position, so the round trip must neither merge nor reorder
      // them.
      if (list == 2) request.checklist_items = std::vector<ApiChecklistItem>{{"a", "", false, 2}, {"a", "x", true, 2}};
      const std::string payload = written(request);
      auto read_back = read_create_payload(payload);
      ASSERT_TRUE(read_back.ok()) << read_back.error().message() << "\n" << payload;
      EXPECT_EQ(*read_back, request) << payload;
    }
  }
}

}  // namespace
}  // namespace vellumark::api
