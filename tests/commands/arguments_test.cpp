#include "commands/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace vellumark::commands {
namespace {

using DeletedAt = json::Patch<std::string>;

template <class T>
std::string outcome(const Result<T>& result) {
  return result.ok() ? "ok" : result.error().message();
}

Result<UpdateNoteCommand> update_request(std::string_view request) {
  return decode_argument<UpdateNoteCommand>(R"({"request":)" + std::string(request) + "}", "update_note", "request");
}

struct TextCase {
  const char* name;
  std::string_view arguments;
  const char* expected;
};

const TextCase kNoteIdCases[] = {
    {"Missing", R"({})", "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
    {"OtherKeyOnly", R"({"noteid":"n1"})",
     "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
    {"Number", R"({"noteId":5})",
     "invalid args `noteId` for command `get_note`: invalid type: integer `5`, expected a string"},
    {"Null", R"({"noteId":null})",
     "invalid args `noteId` for command `get_note`: invalid type: null, expected a string"},
    {"Array", R"({"noteId":["n1"]})",
     "invalid args `noteId` for command `get_note`: invalid type: sequence, expected a string"},
    {"Repeated", R"({"noteId":"a","noteId":"b"})",
     "invalid args `noteId` for command `get_note`: duplicate field `noteId`"},
    {"EmptyText", "", "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
    {"NotAnObject", R"(["n1"])",
     "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
    {"MalformedObject", R"({"noteId":"n1",})",
     "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
    {"TrailingText", R"({"noteId":"n1"} x)",
     "invalid args `noteId` for command `get_note`: command get_note missing required key noteId"},
};

class NoteIdArgument : public testing::TestWithParam<TextCase> {};

TEST_P(NoteIdArgument, IsRefused) {
  EXPECT_EQ(outcome(decode_argument<std::string>(GetParam().arguments, "get_note", "noteId")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Arguments, NoteIdArgument, testing::ValuesIn(kNoteIdCases), testing_support::CaseName());

TEST(DecodeArgument, TakesTheTextAndIgnoresOtherKeys) {
  auto note_id = decode_argument<std::string>(R"( {"other":[1,{"noteId":7}],"noteId":"n\u00e9","x":null} )",
                                              "delete_note", "noteId");
  ASSERT_TRUE(note_id.ok()) << note_id.error().message();
  EXPECT_EQ(*note_id, "n\xC3\xA9");
}

TEST(DecodeArgument, UpdateObjectAndArrayFormsReadAlike) {
  const UpdateNoteCommand expected{"n1",
                                   "T",
                                   std::nullopt,
                                   "blue",
                                   true,
                                   false,
                                   DeletedAt::set("2024-05-01T00:00:00Z"),
                                   3,
                                   std::vector<ChecklistItemResponse>{{"i", "x", true, 0}}};
  const char* const kRequests[] = {
      R"({"id":"n1","title":"T","color":"blue","pinned":true,"archived":false,"deletedAt":"2024-05-01T00:00:00Z",)"
      R"("version":3,"checklistItems":[{"id":"i","text":"x","completed":true,"position":0}],"syncState":"x"})",
      R"(["n1","T",null,"blue",true,false,"2024-05-01T00:00:00Z",3,[["i","x",true,0]]])",
  };
  for (const char* request : kRequests) {
    auto command = update_request(request);
    ASSERT_TRUE(command.ok()) << command.error().message();
    EXPECT_EQ(*command, expected) << request;
  }
}

TEST(DecodeArgument, UpdateKeepsTheThreeDeletionStatesAndListPresence) {
  struct Row {
    const char* request;
    DeletedAt deleted_at;
    std::optional<std::vector<ChecklistItemResponse>> items;
  };
  const Row rows[] = {
      {R"({"id":"n1","version":1})", DeletedAt::keep(), std::nullopt},
      {R"({"id":"n1","version":1,"deletedAt":null,"checklistItems":null})", DeletedAt::clear(), std::nullopt},
      {R"({"id":"n1","version":1,"deletedAt":"t","checklistItems":[]})", DeletedAt::set("t"),
       std::vector<ChecklistItemResponse>{}},
      // The array form's null means not given.
      {R"(["n1",null,null,null,null,null,null,1,null])", DeletedAt::keep(), std::nullopt},
  };
  for (const Row& row : rows) {
    auto command = update_request(row.request);
    ASSERT_TRUE(command.ok()) << command.error().message();
    EXPECT_EQ(command->deleted_at, row.deleted_at) << row.request;
    EXPECT_EQ(command->checklist_items, row.items) << row.request;
  }
}

TEST(DecodeArgument, VersionRange) {
  EXPECT_EQ(update_request(R"({"id":"n","version":2147483647})")->version, 2147483647);
  EXPECT_EQ(update_request(R"({"id":"n","version":-2147483648})")->version, -2147483647 - 1);
}

const TextCase kUpdateFailures[] = {
    {"VersionWholeFraction", R"({"id":"n","version":3.0})",
     "invalid args `request` for command `update_note`: invalid type: floating point `3.0`, expected i32"},
    {"VersionExponent", R"({"id":"n","version":1e3})",
     "invalid args `request` for command `update_note`: invalid type: floating point `1000.0`, expected i32"},
    {"VersionString", R"({"id":"n","version":"3"})",
     "invalid args `request` for command `update_note`: invalid type: string \"3\", expected i32"},
    {"VersionAboveRange", R"({"id":"n","version":2147483648})",
     "invalid args `request` for command `update_note`: invalid value: integer `2147483648`, expected i32"},
    {"VersionMissing", R"({"id":"n"})", "invalid args `request` for command `update_note`: missing field `version`"},
    {"IdNull", R"({"id":null,"version":1})",
     "invalid args `request` for command `update_note`: invalid type: null, expected a string"},
    {"PinnedString", R"({"pinned":"true"})",
     "invalid args `request` for command `update_note`: invalid type: string \"true\", expected a boolean"},
    {"DeletedAtNumber", R"({"deletedAt":0})",
     "invalid args `request` for command `update_note`: invalid type: integer `0`, expected a string"},
    {"ItemWithoutPosition", R"({"id":"n","version":1,"checklistItems":[{"id":"i","text":"x","completed":true}]})",
     "invalid args `request` for command `update_note`: missing field `position`"},
    {"ItemsNotAList", R"({"checklistItems":{}})",
     "invalid args `request` for command `update_note`: invalid type: map, expected a sequence"},
    {"ItemAsScalar", R"({"checklistItems":[true]})",
     "invalid args `request` for command `update_note`: invalid type: boolean `true`, expected struct "
     "ChecklistItemResponse"},
    {"ItemTooShort", R"({"checklistItems":[["i","x",true]]})",
     "invalid args `request` for command `update_note`: invalid length 3, expected struct ChecklistItemResponse with 4 "
     "elements"},
    {"Scalar", R"("n1")",
     "invalid args `request` for command `update_note`: invalid type: string \"n1\", expected struct "
     "UpdateNoteCommand"},
    {"Null", "null",
     "invalid args `request` for command `update_note`: invalid type: null, expected struct UpdateNoteCommand"},
    {"ArrayTooShort", R"(["n1",null,null,null,null,null,null,1])",
     "invalid args `request` for command `update_note`: invalid length 8, expected struct UpdateNoteCommand with 9 "
     "elements"},
    {"ArrayTooLong", R"(["n1",null,null,null,null,null,null,1,null,null,{}])",
     "invalid args `request` for command `update_note`: invalid length 11, expected fewer elements in array"},
    {"DuplicateField", R"({"id":"n","title":"a","title":"a","version":1})",
     "invalid args `request` for command `update_note`: duplicate field `title`"},
};

class UpdateArgument : public testing::TestWithParam<TextCase> {};

TEST_P(UpdateArgument, IsRefused) { EXPECT_EQ(outcome(update_request(GetParam().arguments)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Arguments, UpdateArgument, testing::ValuesIn(kUpdateFailures), testing_support::CaseName());

TEST(DecodeArgument, MembersAreExaminedBeforeMissingFields) {
  EXPECT_EQ(outcome(decode_argument<CreateNoteCommand>(R"({"request":{"title":5,"content":"","color":""}})",
                                                       "create_note", "request")),
            "invalid args `request` for command `create_note`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(outcome(decode_argument<CreateNoteCommand>(R"({"request":{"title":"","content":"","color":""}})",
                                                       "create_note", "request")),
            "invalid args `request` for command `create_note`: missing field `type`");
}

TEST(DecodeArgument, CreateCommand) {
  auto command = decode_argument<CreateNoteCommand>(
      R"({"request":{"type":"checklist","title":"","content":"","color":"pink","checklistItems":[["a","",false,-1]]}})",
      "create_note", "request");
  ASSERT_TRUE(command.ok()) << command.error().message();
  EXPECT_EQ(*command, (CreateNoteCommand{std::nullopt, "checklist", "", "", "pink",
                                         std::vector<ChecklistItemResponse>{{"a", "", false, -1}}}));
  auto positional = decode_argument<CreateNoteCommand>(R"({"request":["n1","text","T","C","yellow",null]})",
                                                       "create_note", "request");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(*positional, (CreateNoteCommand{"n1", "text", "T", "C", "yellow", std::nullopt}));
}

// The value of a key the record does not know is read for its syntax alone, and a value of the wrong
// kind is quoted in its rejection only so far.
TEST(DecodeArgument, CreateCommandUnknownKeysAndHugeValues) {
  auto command = decode_argument<CreateNoteCommand>(
      R"({"request":{"type":"text","title":"T","content":"C","color":"y","x":1e400}})", "create_note", "request");
  ASSERT_TRUE(command.ok()) << command.error().message();
  EXPECT_EQ(*command, (CreateNoteCommand{std::nullopt, "text", "T", "C", "y", std::nullopt}));

  auto huge = decode_argument<CreateNoteCommand>(R"({"request":")" + std::string(10'000'000, 'x') + R"("})",
                                                 "create_note", "request");
  ASSERT_LT(outcome(huge).size(), 250u);
  EXPECT_EQ(outcome(huge), "invalid args `request` for command `create_note`: invalid type: string \"" +
                               std::string(100, 'x') + "\u2026\", expected struct CreateNoteCommand");
}

TEST(DecodeArgument, WindowRequests) {
  auto open = decode_argument<OpenNoteWindowRequest>(R"({"request":["n1"]})", "open_note_window", "request");
  ASSERT_TRUE(open.ok()) << open.error().message();
  EXPECT_EQ(open->note_id, "n1");
  EXPECT_EQ(outcome(decode_argument<OpenNoteWindowRequest>(R"({"request":[]})", "open_note_window", "request")),
            "invalid args `request` for command `open_note_window`: invalid length 0, expected struct "
            "OpenNoteWindowRequest with 1 element");
  EXPECT_EQ(
      outcome(decode_argument<OpenNoteWindowRequest>(R"({"request":["n1","n2"]})", "open_note_window", "request")),
      "invalid args `request` for command `open_note_window`: invalid length 2, expected fewer elements in array");

  const WindowPositionUpdate expected{"n1", -10, 20, 300, 400};
  for (const char* arguments : {R"({"request":{"height":400,"width":300,"y":20,"x":-10,"noteId":"n1"}})",
                                R"({"request":["n1",-10,20,300,400]})"}) {
    auto position = decode_argument<WindowPositionUpdate>(arguments, "save_window_position", "request");
    ASSERT_TRUE(position.ok()) << position.error().message();
    EXPECT_EQ(*position, expected);
  }
  EXPECT_EQ(
      outcome(decode_argument<WindowPositionUpdate>(R"({"request":{"noteId":"n1","x":1.5}})", "save_window_position",
                                                    "request")),
      "invalid args `request` for command `save_window_position`: invalid type: floating point `1.5`, expected i32");
}

TEST(DecodeArgument, NestingBudgetBelongsToTheArgument) {
  const auto nested = [](int arrays) {
    return R"({"request":{"id":"n","version":1,"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}}";
  };
  EXPECT_EQ(outcome(decode_argument<UpdateNoteCommand>(nested(127), "update_note", "request")), "ok");
  EXPECT_EQ(outcome(decode_argument<UpdateNoteCommand>(nested(128), "update_note", "request")),
            "invalid args `request` for command `update_note`: recursion limit exceeded");
}

TEST(DecodeArgument, DeepSiblingIsReadWithoutExhaustingTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(outcome(decode_argument<std::string>(R"({"noteId":"n1","x":)" + deep + "}", "get_note", "noteId")),
            "invalid args `noteId` for command `get_note`: recursion limit exceeded");
  EXPECT_EQ(outcome(decode_argument<std::string>(R"({"noteId":"n1","x":)" + deep, "get_note", "noteId")),
            "invalid args `noteId` for command `get_note`: command get_note missing required key noteId");
}

}  // namespace
}  // namespace vellumark::commands
