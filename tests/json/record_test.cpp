/*
 * Reads JSON text into plain structs through tables of fields, and checks both the values and the
 * exact error texts. A field table ties member pointers to keys, a Record pairs the table with a
 * type name, and read_sample() runs read_record() on a Reader and then requires the text to end.
 * Sample's lists go through read_tag(), so nested records take the same path as the outer one. The
 * failure tables run under two Contexts, which differ in positions, in surplus array elements and
 * in what null means for a patch.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/patch.h"
#include "support/case_name.h"

namespace vellumark::json {
namespace {

struct Tag {
  std::string label;
  int32_t weight = 0;
  // Needed by Sample's own defaulted ==, which compares its vectors of Tag element by element.
  bool operator==(const Tag&) const = default;
};

// The order here is the order of the array form: ["x",1] fills label from the first element and
// weight from the second.
constexpr Field<Tag> kTagFields[] = {field<&Tag::label>("label"), field<&Tag::weight>("weight")};
constexpr Record<Tag> kTag{"Tag", kTagFields};

// Passed as a template argument in kSampleFields, where it reads one element of tags or extras. An
// element that is a plain string fails with "expected struct Tag", and the whole list fails with
// it.
Result<Tag> read_tag(Reader& reader) { return read_record(reader, kTag); }

// One member of every kind the tables know.
struct Sample {
  std::string name;
  std::optional<bool> flag;
  Patch<std::string> removed;
  int32_t count = 0;
  std::optional<std::vector<Tag>> tags;
  std::vector<Tag> extras;
  bool operator==(const Sample&) const = default;
};

// Six entries, so a short array is reported against "6 elements" even though extras may be left
// off. Reordering them changes the array form and also which missing field is named first:
// {"flag":true} lacks both name and count, and name is reported. tags and extras differ on null:
// the optional takes it as no value, the defaulted list refuses it.
constexpr Field<Sample> kSampleFields[] = {
    field<&Sample::name>("name"),           field<&Sample::flag>("flag"),
    field<&Sample::removed>("removed"),     field<&Sample::count>("count"),
    field<&Sample::tags, read_tag>("tags"), defaulted_field<&Sample::extras, read_tag>("extras"),
};
constexpr Record<Sample> kSample{"Sample", kSampleFields};

// A table with a single field makes the length message use the singular, "1 element".
struct Single {
  std::string id;
};
constexpr Field<Single> kSingleFields[] = {field<&Single::id>("id")};
constexpr Record<Single> kSingle{"Single", kSingleFields};

// finish() has to come after the record is read: it fails if text is left over, such as the comma
// behind the closing brace in the TrailingText row. An error from the record itself is returned
// first, so finish() cannot hide it.
Result<Sample> read_sample(std::string_view text, Context context = Context::kBody) {
  Reader reader(text, context);
  auto sample = read_record(reader, kSample);
  if (!sample.ok()) return sample;
  VM_TRY(reader.finish());
  return sample;
}

// Folds success and failure into one string, so a single comparison covers both and an unexpected
// success shows up as "ok" in place of the error text.
std::string outcome(const Result<Sample>& result) { return result.ok() ? "ok" : result.error().message(); }

TEST(Record, ObjectAndArrayFormsReadAlike) {
  const Sample expected{
      "a", true, Patch<std::string>::set("2024"), -3, std::vector<Tag>{{"x", 1}, {"y", 2}}, std::vector<Tag>{{"z", 0}}};
  // The same value in three forms: keys in table order, with one tag as an object and one as an
  // array; keys shuffled, with blanks, a line break and an unknown nested "other"; and arrays
  // throughout.
  const char* const kTexts[] = {
      R"({"name":"a","flag":true,"removed":"2024","count":-3,"tags":[{"label":"x","weight":1},["y",2]],"extras":[["z",0]]})",
      R"( { "extras" : [ { "weight" : 0 , "label" : "z" } ] , "count":-3, "tags":[["x",1],{"weight":2,"label":"y"}],
            "removed":"2024", "other": {"deep": [1, {"x": null}]}, "flag": true, "name": "a" } )",
      R"(["a",true,"2024",-3,[["x",1],["y",2]],[["z",0]]])",
  };
  for (const char* text : kTexts) {
    auto sample = read_sample(text);
    ASSERT_TRUE(sample.ok()) << sample.error().message() << "\n" << text;
    EXPECT_EQ(*sample, expected) << text;
  }
}

TEST(Record, MissingAndNullOptionalsGiveNoValue) {
  // The third text stops after five elements, so extras is left off there and comes out empty,
  // just as it does when its key is absent.
  for (const char* text :
       {R"({"name":"","count":0})", R"({"name":"","count":0,"flag":null,"tags":null})", R"(["",null,null,0,null])"}) {
    auto sample = read_sample(text);
    ASSERT_TRUE(sample.ok()) << sample.error().message();
    EXPECT_EQ(sample->flag, std::nullopt) << text;
    EXPECT_EQ(sample->tags, std::nullopt) << text;
    EXPECT_TRUE(sample->extras.empty()) << text;
  }
  // An empty list is a value, not an absence.
  auto with_empty = read_sample(R"({"name":"","count":0,"tags":[]})");
  ASSERT_TRUE(with_empty.ok());
  // An optional equals a plain vector only if it holds one, so a missing value would fail here and
  // not pass as an empty list.
  EXPECT_EQ(with_empty->tags, std::vector<Tag>{});
}

TEST(Record, PatchKeepsItsThreeStates) {
  struct Row {
    const char* text;
    Context context;
    Patch<std::string> expected;
  };
  // An absent key keeps, null clears and a string sets, the empty string included. The context
  // matters for the array form: the same five elements with null in third place give clear() for
  // kBody but keep() for kArguments, while an object's null clears in both.
  const Row rows[] = {
      {R"({"name":"","count":0})", Context::kBody, Patch<std::string>::keep()},
      {R"({"name":"","count":0,"removed":null})", Context::kBody, Patch<std::string>::clear()},
      {R"({"name":"","count":0,"removed":""})", Context::kBody, Patch<std::string>::set("")},
      {R"(["",null,null,0,null])", Context::kBody, Patch<std::string>::clear()},
      {R"({"name":"","count":0,"removed":null})", Context::kArguments, Patch<std::string>::clear()},
      // The page's array form cannot say "clear": its null means not given.
      {R"(["",null,null,0,null])", Context::kArguments, Patch<std::string>::keep()},
      {R"(["",null,"t",0,null])", Context::kArguments, Patch<std::string>::set("t")},
  };
  for (const Row& row : rows) {
    auto sample = read_sample(row.text, row.context);
    ASSERT_TRUE(sample.ok()) << sample.error().message();
    EXPECT_EQ(sample->removed, row.expected) << row.text;
  }
}

struct FailureCase {
  const char* name;
  std::string_view text;
  const char* expected;
};

// Columns count from 1 and show how far reading had got. In {"name":"a","name": the second key
// ends at column 18, so a duplicate is refused before its value is looked at. A missing field is
// found at the closing brace, column 13 of {"flag":true}. A bad value is reported as soon as it is
// met, which is why {"count":"x"} complains of the string and not of the absent name. A seventh
// array element is an error at its own column, 27.
const FailureCase kBodyFailures[] = {
    {"DuplicateBeforeItsValue", R"({"name":"a","name":)", "duplicate field `name` at line 1 column 18"},
    {"DuplicateAfterNull", R"({"removed":null,"removed":"x"})", "duplicate field `removed` at line 1 column 25"},
    {"DuplicateWithEqualValues", R"({"count":1,"count":1})", "duplicate field `count` at line 1 column 18"},
    {"FirstMissingInTableOrder", R"({"flag":true})", "missing field `name` at line 1 column 13"},
    {"MissingAfterTheOthers", R"({"name":"a","tags":[]})", "missing field `count` at line 1 column 22"},
    {"BadValueWinsOverMissingField", R"({"count":"x"})",
     "invalid type: string \"x\", expected i32 at line 1 column 12"},
    {"KeysAreCaseSensitive", R"({"Name":"a","count":1})", "missing field `name` at line 1 column 22"},
    {"NullForRequired", R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
    {"NullForDefaultedList", R"({"name":"a","count":1,"extras":null})",
     "invalid type: null, expected a sequence at line 1 column 35"},
    {"ObjectForList", R"({"name":"a","count":1,"tags":{}})",
     "invalid type: map, expected a sequence at line 1 column 30"},
    {"PatchOfWrongKind", R"({"removed":0})", "invalid type: integer `0`, expected a string at line 1 column 12"},
    {"OptionalOfWrongKind", R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
    {"BadElementFailsTheList", R"({"name":"a","count":1,"tags":[["x",1],"y"]})",
     "invalid type: string \"y\", expected struct Tag at line 1 column 41"},
    {"ElementMissingAField", R"({"tags":[{"label":"x"}]})", "missing field `weight` at line 1 column 22"},
    {"UnknownValueMustBeWellFormed", R"({"name":"a","x":[1,],"count":1})", "trailing comma at line 1 column 20"},
    {"Scalar", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
    {"Null", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
    {"Nothing", " ", "EOF while parsing a value at line 1 column 1"},
    {"ArrayTooShort", R"(["a",null,null])",
     "invalid length 3, expected struct Sample with 6 elements at line 1 column 15"},
    {"EmptyArray", "[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
    {"ArrayTooLong", R"(["a",null,null,1,null,[], 7])", "trailing characters at line 1 column 27"},
    {"ArrayElementOfWrongKind", R"([1,null,null,1,null])",
     "invalid type: integer `1`, expected a string at line 1 column 2"},
    {"ArrayNullForRequired", R"(["a",null,null,null,null])", "invalid type: null, expected i32 at line 1 column 19"},
    {"TrailingText", R"({"name":"a","count":1},)", "trailing characters at line 1 column 23"},
};

class BodyFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(BodyFailures, NameTheFirstFault) { EXPECT_EQ(outcome(read_sample(GetParam().text)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Sample, BodyFailures, testing::ValuesIn(kBodyFailures), testing_support::CaseName());

// Under kArguments the messages carry no line and column. A surplus is also counted to the end:
// eight elements give "invalid length 8", where kBody stops at the seventh with "trailing
// characters".
const FailureCase kArgumentFailures[] = {
    {"NoPosition", R"({"flag":true})", "missing field `name`"},
    {"ArrayTooLongCountsAllElements", R"(["a",null,null,1,null,[],7,{"x":[]}])",
     "invalid length 8, expected fewer elements in array"},
    {"ArrayTooShort", R"(["a"])", "invalid length 1, expected struct Sample with 6 elements"},
    {"Duplicate", R"({"flag":true,"flag":false})", "duplicate field `flag`"},
};

class ArgumentFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ArgumentFailures, NameTheFirstFault) {
  EXPECT_EQ(outcome(read_sample(GetParam().text, Context::kArguments)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sample, ArgumentFailures, testing::ValuesIn(kArgumentFailures), testing_support::CaseName());

TEST(Record, DefaultedFieldsMayBeLeftOffTheArray) {
  // Five elements are enough because extras, the last entry, is a defaulted field. With four, tags
  // has no element either, and that fails: the array form needs an explicit null for an optional,
  // whereas an object may omit its key.
  EXPECT_EQ(outcome(read_sample(R"(["a",null,null,1,null])")), "ok");
  EXPECT_EQ(outcome(read_sample(R"(["a",null,null,1])")),
            "invalid length 4, expected struct Sample with 6 elements at line 1 column 17");
}

TEST(Record, OneFieldIsOneElement) {
  Reader reader("[]");
  auto single = read_record(reader, kSingle);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().message(), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

TEST(Record, KeysAreComparedAfterTheirEscapes) {
  auto sample = read_sample(R"({"n\u0061me":"a","\u0063ount":1})");
  ASSERT_TRUE(sample.ok()) << sample.error().message();
  EXPECT_EQ(sample->name, "a");
  EXPECT_EQ(sample->count, 1);
}

TEST(Record, UnknownKeysMayRepeatAndHoldAnything) {
  // The duplicate check covers the table's keys alone, so x may come three times. The name and
  // count inside the second x belong to a skipped value: count is [null] there, which would fail
  // as an i32 if it reached the record.
  auto sample = read_sample(R"({"x":1,"name":"a","x":{"name":"b","count":[null]},"count":2,"x":"y"})");
  ASSERT_TRUE(sample.ok()) << sample.error().message();
  EXPECT_EQ(sample->name, "a");
  EXPECT_EQ(sample->count, 2);
}

TEST(Record, NestingBudgetIncludesTheRecord) {
  // Builds a record whose unknown x holds the given number of arrays, one inside the other. The
  // text before the first bracket is 26 characters long.
  const auto with_unknown_depth = [](int arrays) {
    return R"({"name":"a","count":1,"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  // The record's own brace uses up one level, so kMaxDepth - 1 arrays still fit and one more does
  // not. The failure at column 154 is the 128th bracket (26 + 128), and it shows that skipped
  // values are held to the limit too.
  EXPECT_EQ(outcome(read_sample(with_unknown_depth(kMaxDepth - 1))), "ok");
  EXPECT_EQ(outcome(read_sample(with_unknown_depth(kMaxDepth))), "recursion limit exceeded at line 1 column 154");
}

}  // namespace
}  // namespace vellumark::json
