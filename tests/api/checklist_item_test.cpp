/*
 * Checks how checklist items and labels are read from JSON, written back and shown as debug text.
 * The reading tests hand a reader function and a text to read_text, and outcome turns the result
 * into one string to compare. The expected messages hold a line and column, so the tests fix where
 * a fault is noticed as well as its wording. Single-item failures come from a table run as a
 * parameterised suite; the other cases stand in tests of their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.h"
#include "support/case_name.h"

namespace vellumark::api {
namespace {

// Reads a whole text with one of the record readers.
template <class T>
Result<T> read_text(Result<T> (*read)(json::Reader&), std::string_view text) {
  json::Reader reader(text);
  auto value = read(reader);
  if (!value.ok()) return value;
  // A value that was read well still comes out as a failure when finish() fails, so the whole text
  // has to pass and not just its beginning.
  VM_TRY(reader.finish());
  return value;
}

// Success becomes "ok", so a text that is wrongly accepted shows up as a plain string mismatch,
// and error() is asked only of a failed result.
template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().message();
}

TEST(ReadApiChecklistItem, ObjectInAnyOrderAndArrayGiveTheSameItem) {
  const ApiChecklistItem expected{"i1", "Milk", true, 2};
  // The texts differ in key order, in white space including tabs and CRLF, in unknown keys whose
  // null, nested and exponent values are passed over, and in the array form, where the place alone
  // tells the field.
  const char* const kTexts[] = {
      R"({"id":"i1","text":"Milk","completed":true,"position":2})",
      "{ \"position\" : 2 ,\n\t\"completed\":true,\r\n\"text\":\"Milk\", \"id\":\"i1\" }",
      R"({"id":"i1","extra":null,"text":"Milk","more":[1,{"a":[]}],"completed":true,"n":-1.5e3,"position":2})",
      R"(["i1","Milk",true,2])",
  };
  for (const char* text : kTexts) {
    auto item = read_text(read_api_checklist_item, text);
    ASSERT_TRUE(item.ok()) << item.error().message() << "\n" << text;
    EXPECT_EQ(*item, expected) << text;
  }
}

TEST(ReadApiChecklistItem, TakesValuesAsTheyStand) {
  // Empty strings and a negative position are values, not missing fields. The two positions are
  // the ends of the int32 range; one above the upper end is refused in the table below.
  auto smallest = read_text(read_api_checklist_item, R"({"id":"","text":"","completed":false,"position":-2147483648})");
  ASSERT_TRUE(smallest.ok()) << smallest.error().message();
  EXPECT_EQ(*smallest, (ApiChecklistItem{"", "", false, -2147483648}));
  auto largest = read_text(read_api_checklist_item, R"(["x","y",false,2147483647])");
  ASSERT_TRUE(largest.ok()) << largest.error().message();
  EXPECT_EQ(largest->position, 2147483647);
}

struct ReadCase {
  const char* name;
  std::string_view text;
  const char* expected;
};

// Columns count bytes from 1. A missing field is known only at the closing brace, byte 34 in
// MissingCompleted. A repeated key fails as soon as it is read, at its closing quote in column 31,
// and so comes before the missing `text`. Keys match by exact case, and one in other capitals is
// skipped as unknown. Numbers are typed by how they are written: 3.0, 3e0 and -0 count as floating
// point although their values are whole.
const ReadCase kItemFailures[] = {
    {"MissingCompleted", R"({"id":"a","text":"b","position":1})", "missing field `completed` at line 1 column 34"},
    {"FirstMissingInDeclaredOrder", R"({"id":"a","completed":true})", "missing field `text` at line 1 column 27"},
    {"DuplicateWinsOverMissing", R"({"id":"a","completed":true,"id":"b"})", "duplicate field `id` at line 1 column 31"},
    {"CapitalisedKeyIsUnknown", R"({"id":"a","text":"b","completed":true,"Position":1})",
     "missing field `position` at line 1 column 51"},
    {"IdSpeltInCapitals", R"({"ID":"a","text":"b","completed":true,"position":1})",
     "missing field `id` at line 1 column 51"},
    {"PositionAboveRange", R"({"id":"a","text":"b","completed":true,"position":2147483648})",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 59"},
    {"PositionWholeFraction", R"({"id":"a","text":"b","completed":true,"position":3.0})",
     "invalid type: floating point `3.0`, expected i32 at line 1 column 52"},
    {"PositionExponent", R"(["a","b",true,3e0])",
     "invalid type: floating point `3.0`, expected i32 at line 1 column 17"},
    {"PositionNegativeZero", R"(["a","b",true,-0])",
     "invalid type: floating point `-0.0`, expected i32 at line 1 column 16"},
    {"PositionAsString", R"(["a","b",true,"3"])", "invalid type: string \"3\", expected i32 at line 1 column 17"},
    {"CompletedAsOne", R"(["a","b",1,3])", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
    {"CompletedAsNull", R"(["a","b",null,3])", "invalid type: null, expected a boolean at line 1 column 13"},
    {"CompletedAsString", R"(["a","b","true",3])",
     "invalid type: string \"true\", expected a boolean at line 1 column 15"},
    {"TextAsNullIsAWrongType", R"({"id":"a","text":null})",
     "invalid type: null, expected a string at line 1 column 21"},
    {"IdAsNumber", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
    {"ThreeElements", R"(["a","b",true])",
     "invalid length 3, expected struct ApiChecklistItem with 4 elements at line 1 column 14"},
    {"FiveElements", R"(["a","b",true,1,"x"])", "trailing characters at line 1 column 17"},
    {"CommaBeforeClose", R"(["a","b",true,1,])", "trailing comma at line 1 column 17"},
    {"EmptyArray", "[]", "invalid length 0, expected struct ApiChecklistItem with 4 elements at line 1 column 2"},
    {"Null", "null", "invalid type: null, expected struct ApiChecklistItem at line 1 column 4"},
    {"String", R"("a")", "invalid type: string \"a\", expected struct ApiChecklistItem at line 1 column 3"},
    {"InvalidUtf8InText", "{\"id\":\"a\",\"text\":\"\xC3(\"}", "invalid UTF-8 in string at line 1 column 19"},
    {"InvalidUtf8InKey", "{\"i\xFF\":1}", "invalid UTF-8 in string at line 1 column 4"},
};

class ItemFailures : public testing::TestWithParam<ReadCase> {};

TEST_P(ItemFailures, NameTheFault) {
  EXPECT_EQ(outcome(read_text(read_api_checklist_item, GetParam().text)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ApiChecklistItem, ItemFailures, testing::ValuesIn(kItemFailures), testing_support::CaseName());

// Elements may mix the object and array forms in one list. The id `b` occurs twice and both stay,
// since reading neither sorts nor merges.
TEST(ReadApiChecklistItems, KeepsArrayOrderAndDuplicates) {
  auto items = read_text(read_api_checklist_items,
                         R"([{"id":"b","text":"","completed":false,"position":1},["a","x",true,1],["b","y",false,0]])");
  ASSERT_TRUE(items.ok()) << items.error().message();
  EXPECT_EQ(*items, (std::vector<ApiChecklistItem>{{"b", "", false, 1}, {"a", "x", true, 1}, {"b", "y", false, 0}}));
  EXPECT_EQ(*read_text(read_api_checklist_items, " [ ] "), std::vector<ApiChecklistItem>{});
}

TEST(ReadApiChecklistItems, OneBadElementFailsTheList) {
  // The column runs on from the start of the whole text: the wrong `1` in the second element is
  // byte 28. The good elements around it do not yield a partial list.
  EXPECT_EQ(outcome(read_text(read_api_checklist_items, R"([["a","x",true,1],["b","y",1,2],["c","z",true,3]])")),
            "invalid type: integer `1`, expected a boolean at line 1 column 28");
  EXPECT_EQ(outcome(read_text(read_api_checklist_items, R"([["a","x",true,1],null])")),
            "invalid type: null, expected struct ApiChecklistItem at line 1 column 22");
  EXPECT_EQ(outcome(read_text(read_api_checklist_items, "null")),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(outcome(read_text(read_api_checklist_items, R"({"id":"a"})")),
            "invalid type: map, expected a sequence at line 1 column 1");
  // White space is skipped before the check, so the message points at the second `[` in column 19
  // and not at the blank in column 18.
  EXPECT_EQ(outcome(read_text(read_api_checklist_items, R"([["a","x",true,1] ["b","y",true,2]])")),
            "expected `,` or `]` at line 1 column 19");
}

TEST(ReadApiLabel, ReadsBothFormsAndNamesTheMissingKey) {
  const ApiLabel expected{"l1", "Work", "#ff0000"};
  EXPECT_EQ(*read_text(read_api_label, R"({"color":"#ff0000","name":"Work","id":"l1"})"), expected);
  EXPECT_EQ(*read_text(read_api_label, R"(["l1","Work","#ff0000"])"), expected);
  EXPECT_EQ(*read_text(read_api_label, R"({"id":"","name":"","color":""})"), (ApiLabel{"", "", ""}));
  EXPECT_EQ(outcome(read_text(read_api_label, R"({"id":"l1","name":"Work"})")),
            "missing field `color` at line 1 column 25");
  EXPECT_EQ(outcome(read_text(read_api_label, R"(["l1","Work"])")),
            "invalid length 2, expected struct ApiLabel with 3 elements at line 1 column 13");
  EXPECT_EQ(outcome(read_text(read_api_label, R"({"id":"l1","name":"a","name":"b"})")),
            "duplicate field `name` at line 1 column 28");
  EXPECT_EQ(outcome(read_text(read_api_labels, R"([["a","b","c"],true])")),
            "invalid type: boolean `true`, expected struct ApiLabel at line 1 column 19");
}

TEST(WriteApiChecklistItem, EscapesOnlyWhatJsonNeeds) {
  // Quotes, backslashes and characters below 0x20 are escaped: those with a short form get it,
  // while 0x01 and 0x1F become four-digit escapes in lower-case hex. The slash, 0x7F and the UTF-8
  // bytes of é go out unchanged.
  const ApiChecklistItem item{"q\"b\\t\t", "caf\xC3\xA9 /\x7F\x01\x1F\b\f\n\r", false, -5};
  // The bracket is there beforehand to show that the writer appends and keeps what the string
  // already held.
  std::string out = "[";
  write_api_checklist_item(item, out);
  EXPECT_EQ(out,
            "[{\"id\":\"q\\\"b\\\\t\\t\",\"text\":\"caf\xC3\xA9 /\x7F\\u0001\\u001f\\b\\f\\n\\r\","
            "\"completed\":false,\"position\":-5}");
  // Without the leading bracket the rest is a bare object, which must read back to the same item.
  EXPECT_EQ(*read_text(read_api_checklist_item, std::string_view(out).substr(1)), item);
}

TEST(WriteApiChecklistItem, WritesZeroAndTrue) {
  std::string out;
  write_api_checklist_item({"", "", true, 0}, out);
  EXPECT_EQ(out, R"({"id":"","text":"","completed":true,"position":0})");
}

TEST(DebugText, ItemAndLabel) {
  EXPECT_EQ(debug_text(ApiChecklistItem{"a", "say \"hi\"\\\n\t\r\x01\xC3\xA9", true, -3}),
            "ApiChecklistItem { id: \"a\", text: \"say \\\"hi\\\"\\\\\\n\\t\\r\\u{1}\xC3\xA9\", completed: true, "
            "position: -3 }");
  EXPECT_EQ(debug_text(ApiLabel{"l1", "Work", ""}), R"(ApiLabel { id: "l1", name: "Work", color: "" })");
}

}  // namespace
}  // namespace vellumark::api
