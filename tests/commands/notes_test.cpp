/*
 * Checks what creating, updating, deleting and listing notes leave in the store, in the outbox and
 * in the answer. Plain cases are tests of their own, while field merging and failures half-way
 * through a change run from tables of rows. Where a whole note is compared, the test reads it
 * beforehand, applies the expected difference and compares every field, so a stray change shows as
 * well. The new updated_at cannot be foretold and is taken over from the answer. Tests reach
 * states the commands would not produce by running SQL before the call they check.
 */
#include <regex>
#include <thread>

#include "command_fixture.h"

namespace vellumark::commands {
namespace {

using testing::ElementsAre;
using testing::Field;
using testing::SizeIs;

// Lower-case version 4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// The offset is written +00:00, so a time ending in Z does not match. The fraction is absent or
// has 3, 6 or 9 digits.
const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

class NoteCommands : public CommandTest {};

TEST_F(NoteCommands, CreateWritesTheNoteAndQueuesItsCreateBody) {
  auto created = create(R"({"type":"text","title":"Groceries","content":"","color":"sand"})");
  ASSERT_TRUE(created.ok()) << created.error().message();
  const NoteResponse& note = *created;
  EXPECT_TRUE(std::regex_match(note.id, kUuid)) << note.id;
  EXPECT_EQ(note.version, 1);
  EXPECT_EQ(note.sync_state, "pending");
  EXPECT_FALSE(note.pinned || note.archived || note.deleted_at);
  EXPECT_TRUE(note.checklist_items.empty());
  EXPECT_TRUE(std::regex_match(note.created_at, kTimestamp) && std::regex_match(note.updated_at, kTimestamp));
  // Comparing text compares times here: the offset is the same, and '+' sorts before '.' and
  // before digits, so 00:00:00+00:00 comes ahead of 00:00:00.123+00:00.
  EXPECT_LE(note.created_at, note.updated_at);

  auto rows = outbox();
  ASSERT_THAT(rows, SizeIs(1));
  const db::PendingMutation& row = rows[0];
  EXPECT_TRUE(std::regex_match(row.id, kUuid));
  EXPECT_EQ(row.note_id, note.id);
  EXPECT_EQ(row.operation, "create");
  // The body names only what the page sent, plus the new identifier. No checklistItems key appears
  // because the request had none, and the version sits in the entry's own column.
  EXPECT_EQ(row.payload,
            R"({"id":")" + note.id + R"(","type":"text","title":"Groceries","content":"","color":"sand"})");
  EXPECT_EQ(row.version, 1);
  EXPECT_EQ(row.retry_count, 0);
  EXPECT_EQ(row.last_error, std::nullopt);
  EXPECT_TRUE(std::regex_match(row.created_at, kTimestamp));
  // The first attempt is due at once, with no delay added.
  EXPECT_EQ(row.created_at, row.next_attempt_at);
}

TEST_F(NoteCommands, CreateWithIdentifierAndItems) {
  // An item may be an object or an array of id, text, completed and position. The two are sent out
  // of order on purpose: the answer sorts them by position, while the queued body keeps the order
  // of the request and writes both as objects.
  auto created =
      create(R"({"id":"mine","type":"checklist","title":"","content":"","color":"sky",)"
             R"("checklistItems":[{"id":"b","text":"Second","completed":true,"position":1},["a","First",false,0]]})");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->id, "mine");
  EXPECT_THAT(created->checklist_items, ElementsAre(ChecklistItemResponse{"a", "First", false, 0},
                                                    ChecklistItemResponse{"b", "Second", true, 1}));
  EXPECT_EQ(
      outbox()[0].payload,
      R"({"id":"mine","type":"checklist","title":"","content":"","color":"sky","checklistItems":[)"
      R"({"id":"b","text":"Second","completed":true,"position":1},{"id":"a","text":"First","completed":false,"position":0}]})");

  // An empty list is still written to the body, unlike an absent one.
  auto empty_list =
      create(R"({"id":"other","type":"checklist","title":"","content":"","color":"sky","checklistItems":[]})");
  ASSERT_TRUE(empty_list.ok());
  EXPECT_THAT(outbox()[1].payload, testing::EndsWith(R"("checklistItems":[]})"));
}

TEST_F(NoteCommands, CreateOverAStoredNoteKeepsItsCreationTime) {
  auto first = create(R"({"id":"n","type":"text","title":"One","content":"","color":"sand"})");
  ASSERT_TRUE(first.ok());
  // Moves the note to version 2 and pins it, so that the second create has something to reset: it
  // goes back to version 1 and unpinned, and only the creation time survives.
  ASSERT_TRUE(update(R"({"id":"n","version":1,"pinned":true})").ok());
  auto again = create(R"({"id":"n","type":"text","title":"Two","content":"","color":"sand"})");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->created_at, first->created_at);
  EXPECT_EQ(again->version, 1);
  EXPECT_FALSE(again->pinned);
  EXPECT_THAT(outbox(), ElementsAre(Field(&db::PendingMutation::operation, "create"),
                                    Field(&db::PendingMutation::operation, "update"),
                                    Field(&db::PendingMutation::operation, "create")));
}

// A request that changes nothing the window showed (only a version, or every field as it stands)
// writes nothing: no version for the service to move, no entry, the note as stored in the answer.
TEST_F(NoteCommands, AnUpdateThatChangesNothingWritesNothing) {
  ASSERT_TRUE(create(R"({"id":"n","type":"checklist","title":"T","content":"C","color":"sand",
                         "checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})")
                  .ok());
  auto before = fetch_note_response(runtime_, db(), "n");
  const size_t queued = outbox().size();
  // The first request differs from the stored note in its version alone, 4 against 1; the second
  // repeats every field as stored.
  for (const char* request :
       {R"({"id":"n","version":4})",
        R"({"id":"n","version":1,"title":"T","content":"C","color":"sand","pinned":false,"archived":false,
            "checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})"}) {
    auto updated = update(request);
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    EXPECT_EQ(*updated, **before) << request;
  }
  EXPECT_EQ(outbox().size(), queued);
  auto changed = update(R"({"id":"n","version":1,"title":"U"})");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(outbox().size(), queued + 1) << "control: a change is written";
}

// The window that saves shows the note as stored, whatever version its page holds (the stored one
// may have moved on with no change the window could show): the change follows the stored version.
TEST_F(NoteCommands, AnUpdateFollowsTheStoredVersionNotThePages) {
  ASSERT_TRUE(create(R"({"id":"n","type":"text","title":"T","content":"C","color":"sand"})").ok());
  // Moves the stored version behind the page's back: the page will send 4 while the store holds 6.
  // The queued entry then names 6, the version the change builds on, and the note becomes 7.
  exec("UPDATE notes SET version = 6 WHERE id = 'n'");
  auto before = fetch_note_response(runtime_, db(), "n");
  auto updated = update(R"({"id":"n","version":4,"title":"U"})");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  NoteResponse expected = **before;
  expected.title = "U";
  expected.version = 7;
  expected.updated_at = updated->updated_at;
  EXPECT_EQ(*updated, expected);
  EXPECT_GE(updated->updated_at, before->value().updated_at);
  const auto rows = outbox();
  EXPECT_EQ(rows.back().operation, "update");
  EXPECT_EQ(rows.back().payload, R"({"title":"U","version":6})");
  EXPECT_EQ(rows.back().version, 6);
  EXPECT_EQ(rows.back().created_at, rows.back().next_attempt_at);
}

// A window saves a note that was removed here while the service keeps it, deleted (the store still
// knows its version there): the note comes back, on the service too, from that version, unless the
// save itself deletes it.
TEST_F(NoteCommands, ASaveIntoANoteTheServiceKeepsDeletedBringsItBackUnlessItDeletes) {
  // One save into the removed note. Only the end of the payload is compared, where deletedAt, the
  // version and the items stand.
  struct Row {
    const char* request;
    const char* payload_ends;
    std::optional<std::string> deleted_at;
  };
  // The first request says nothing of deletedAt, yet the body carries null for it, which is what
  // restores the note. The second brings its own time, which is kept. Both carry version 4, the
  // one recorded for the service, and not the page's 1.
  const Row rows[] = {
      {R"({"id":"n","version":1,"title":"U"})", R"("deletedAt":null,"version":4,"checklistItems":[]})", std::nullopt},
      {R"({"id":"n","version":1,"deletedAt":"2026-12-01T00:00:00+00:00"})",
       R"("deletedAt":"2026-12-01T00:00:00+00:00","version":4,"checklistItems":[]})", "2026-12-01T00:00:00+00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    ASSERT_TRUE(create(R"({"id":"n","type":"text","title":"T","content":"C","color":"sand"})").ok());
    // The window must have seen the note before it is removed; the load inside update() would come
    // too late and find nothing.
    shown("n");
    ASSERT_TRUE(db::set_sync_version(db(), db::SyncVersion{"n", 4, std::nullopt, std::nullopt}).ok());
    // Removed directly in the store, because remove() would queue a delete entry of its own.
    ASSERT_TRUE(db::remove_note(db(), "n").ok());
    auto saved = update(row.request);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(saved->deleted_at, row.deleted_at);
    EXPECT_EQ(outbox().back().operation, "update");
    EXPECT_THAT(outbox().back().payload, testing::EndsWith(row.payload_ends));
    EXPECT_EQ(outbox().back().version, 4);
  }
}

// One update of the stored checklist note "n". The expected note is not spelled out: change is
// applied to the note as read just before the update.
struct UpdateCase {
  const char* name;
  const char* request;
  // What the stored note looks like afterwards, and the queued payload.
  std::function<void(NoteResponse&)> change;
  const char* payload;
  VELLUMARK_PRINT_AS_NAME(UpdateCase)
};

// A payload holds the fields the page sent and the version, which comes before checklistItems. For
// deletedAt, absent keeps the stored time, null clears it and text sets it. For checklistItems,
// null counts as absent, while an empty list removes the items and a filled one replaces them all.
const UpdateCase kUpdates[] = {
    {"EmptyTitle", R"({"id":"n","version":1,"title":""})", [](NoteResponse& n) { n.title = ""; },
     R"({"title":"","version":1})"},
    {"EveryField",
     R"({"id":"n","version":1,"title":"New","content":"Body","color":"sky","pinned":true,"archived":true})",
     [](NoteResponse& n) {
       n.title = "New";
       n.content = "Body";
       n.color = "sky";
       n.pinned = n.archived = true;
     },
     R"({"title":"New","content":"Body","color":"sky","pinned":true,"archived":true,"version":1})"},
    {"DeletedAtText", R"({"id":"n","version":1,"deletedAt":"2026-12-01T00:00:00+00:00"})",
     [](NoteResponse& n) { n.deleted_at = "2026-12-01T00:00:00+00:00"; },
     R"({"deletedAt":"2026-12-01T00:00:00+00:00","version":1})"},
    {"DeletedAtNullRestores", R"({"id":"n","version":1,"deletedAt":null})",
     [](NoteResponse& n) { n.deleted_at.reset(); }, R"({"deletedAt":null,"version":1})"},
    {"DeletedAtAbsentKeeps", R"({"id":"n","version":1,"title":"x"})", [](NoteResponse& n) { n.title = "x"; },
     R"({"title":"x","version":1})"},
    {"EmptyItemListClears", R"({"id":"n","version":1,"checklistItems":[]})",
     [](NoteResponse& n) { n.checklist_items.clear(); }, R"({"version":1,"checklistItems":[]})"},
    {"ItemsReplaceAll",
     R"({"id":"n","version":1,"checklistItems":[{"id":"z","text":"New","completed":true,"position":3}]})",
     [](NoteResponse& n) {
       n.checklist_items = {{"z", "New", true, 3}};
     },
     R"({"version":1,"checklistItems":[{"id":"z","text":"New","completed":true,"position":3}]})"},
    {"NullItemsKeep", R"({"id":"n","version":1,"title":"x","checklistItems":null})",
     [](NoteResponse& n) { n.title = "x"; }, R"({"title":"x","version":1})"},
    {"VersionWraps", R"({"id":"n","version":2147483647,"title":"x"})",
     [](NoteResponse& n) {
       n.title = "x";
       // One above 2147483647 wraps to the lowest 32-bit value. The payload still names the
       // version from before the step.
       n.version = -2147483648;
     },
     R"({"title":"x","version":2147483647})"},
};

// CommandTest is a testing::Test already, so only the parameter interface is added.
class Updates : public CommandTest, public testing::WithParamInterface<UpdateCase> {};

TEST_P(Updates, MergeAndQueueWhatThePageSent) {
  const UpdateCase& c = GetParam();
  ASSERT_TRUE(create(R"({"id":"n","type":"checklist","title":"T","content":"C","color":"sand",
                         "checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})")
                  .ok());
  // The note starts out deleted, so that a null deletedAt has something to clear and an absent one
  // something to keep. This runs before the update, whose window then loads the note in this
  // state.
  exec("UPDATE notes SET deleted_at = '2026-11-11T00:00:00+00:00' WHERE id = 'n'");
  if (std::string(c.name) == "VersionWraps") exec("UPDATE notes SET version = 2147483647 WHERE id = 'n'");
  NoteResponse expected = **fetch_note_response(runtime_, db(), "n");
  auto updated = update(c.request);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  c.change(expected);
  // Each other row goes from version 1 to 2; the wrapping row sets its version in change.
  if (std::string(c.name) != "VersionWraps") expected.version = 2;
  expected.updated_at = updated->updated_at;
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(outbox().back().payload, c.payload);
}

INSTANTIATE_TEST_SUITE_P(Requests, Updates, testing::ValuesIn(kUpdates), testing_support::CaseName());

TEST_F(NoteCommands, UnknownNotesAreNotFoundAndQueueNothing) {
  auto updated = update(R"({"id":"nobody","version":1})");
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), "Note not found");
  Status deleted = remove("nobody");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), "Note not found");
  EXPECT_TRUE(outbox().empty());
  // Reading a missing note succeeds with no note in it, where updating or deleting one is an
  // error. The empty identifier below is treated the same way.
  EXPECT_FALSE(fetch_note_response(runtime_, db(), "nobody")->has_value());
  EXPECT_FALSE(get_note(runtime_, db(), arriving(), "")->has_value());
}

TEST_F(NoteCommands, DeleteRemovesTheNoteAndQueuesItsStoredVersion) {
  ASSERT_TRUE(create(R"({"id":"n","type":"checklist","title":"T","content":"","color":"sand",
                         "checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})")
                  .ok());
  // Sets the stored version apart from the 1 the note was created with, so the entry shows which
  // one it took.
  exec("UPDATE notes SET version = 7 WHERE id = 'n'");
  exec("INSERT INTO window_placements VALUES ('n', 1, 2, 3, 4, 1, NULL)");
  ASSERT_TRUE(remove("n").ok());
  EXPECT_FALSE(fetch_note_response(runtime_, db(), "n")->has_value());
  auto rows = outbox();
  ASSERT_THAT(rows, SizeIs(2));
  EXPECT_EQ(rows[0].operation, "create");
  EXPECT_EQ(rows[1].operation, "delete");
  // The body is empty; the version to delete travels in the entry's column.
  EXPECT_EQ(rows[1].payload, "{}");
  EXPECT_EQ(rows[1].version, 7);
  EXPECT_EQ(rows[1].created_at, rows[1].next_attempt_at);
  // The window's placement outlives the note, while the checklist items go with it.
  EXPECT_TRUE(db::get_window_placement(db(), "n")->has_value());
  // Counts the whole table, which is enough because "n" was the only note with items.
  EXPECT_EQ(db().locked([](db::Connection& c) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c.handle(), "SELECT COUNT(*) FROM checklist_items", -1, &s, nullptr);
    sqlite3_step(s);
    int n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
  }),
            0);
  // A second delete fails and leaves the outbox at two entries.
  EXPECT_EQ(remove("n").error().message(), "Note not found");
  EXPECT_THAT(outbox(), SizeIs(2));
}

TEST_F(NoteCommands, ListIsNewestFirst) {
  EXPECT_TRUE(get_all_notes(runtime_, db(), CallingWindow::arriving(views_, "main"))->empty());
  ASSERT_TRUE(create(R"({"id":"a","type":"text","title":"","content":"","color":"sand"})").ok());
  ASSERT_TRUE(create(R"({"id":"b","type":"text","title":"","content":"","color":"sand"})").ok());
  // Touching "a" last puts it first, though "b" was created later; by creation time the order
  // would be b, a. The note is now deleted and archived as well, and the list still contains it.
  ASSERT_TRUE(update(R"({"id":"a","version":1,"deletedAt":"2026-01-01T00:00:00+00:00","archived":true})").ok());
  auto notes = get_all_notes(runtime_, db(), CallingWindow::arriving(views_, "main"));
  ASSERT_TRUE(notes.ok());
  EXPECT_THAT(*notes, ElementsAre(Field(&db::Note::id, "a"), Field(&db::Note::id, "b")));
}

// A trigger that refuses one step makes a small fixture for a failure half-way through a change.
constexpr const char* kRefuseOutbox =
    "CREATE TRIGGER refuse BEFORE INSERT ON pending_mutations BEGIN SELECT RAISE(ABORT, 'outbox is full'); END";
// Refuses only the item called "bad", so a change gets as far as its items before it fails.
constexpr const char* kRefuseBadItem =
    "CREATE TRIGGER refuse BEFORE INSERT ON checklist_items WHEN NEW.id = 'bad' "
    "BEGIN SELECT RAISE(ABORT, 'no such item'); END";
// Fires when a stored row is changed and not when a new one is inserted, so it is paired with an
// update and not with a create.
constexpr const char* kRefuseNoteChange =
    "CREATE TRIGGER refuse BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'read only'); END";

enum class Command { create, update, remove };

// A command that has to fail under the given trigger, and the message its error must carry.
struct Failure {
  const char* name;
  const char* trigger;
  Command command;
  const char* message;
  VELLUMARK_PRINT_AS_NAME(Failure)
};

// A refused entry or note row is reported with a message of the store's own. A refused item comes
// through with the trigger's text, "no such item".
const Failure kFailures[] = {
    {"UpdateWhenOutboxRefuses", kRefuseOutbox, Command::update, "Failed to enqueue mutation"},
    {"CreateWhenOutboxRefuses", kRefuseOutbox, Command::create, "Failed to enqueue mutation"},
    {"DeleteWhenOutboxRefuses", kRefuseOutbox, Command::remove, "Failed to enqueue mutation"},
    {"UpdateWhenAnItemIsRefused", kRefuseBadItem, Command::update, "no such item"},
    {"CreateWhenAnItemIsRefused", kRefuseBadItem, Command::create, "no such item"},
    {"UpdateWhenTheNoteIsRefused", kRefuseNoteChange, Command::update, "Failed to upsert note"},
};

class FailureHalfWay : public CommandTest, public testing::WithParamInterface<Failure> {};

TEST_P(FailureHalfWay, LeavesNotesItemsAndOutboxAsTheyWere) {
  ASSERT_TRUE(create(R"({"id":"n","type":"checklist","title":"T","content":"","color":"sand",
                         "checklistItems":[{"id":"i","text":"x","completed":false,"position":0}]})")
                  .ok());
  const NoteResponse before = **fetch_note_response(runtime_, db(), "n");
  const auto outbox_before = outbox();
  // Installed only after the note is in place, since the create above would run into the outbox
  // trigger too.
  exec(GetParam().trigger);

  constexpr const char* kBadItems = R"("checklistItems":[{"id":"bad","text":"y","completed":true,"position":0}])";
  // The commands return different result types; the lambda brings them down to a Status, so that
  // one set of checks serves every row.
  Status failed = [&]() -> Status {
    switch (GetParam().command) {
      case Command::create: {
        auto created =
            create(std::string(R"({"id":"fresh","type":"checklist","title":"","content":"","color":"sand",)") +
                   kBadItems + "}");
        return created.ok() ? ok_status() : Status(created.error());
      }
      case Command::update: {
        // Changes the title along with the items, so an update that was written in part would show
        // in the note.
        auto updated = update(std::string(R"({"id":"n","version":1,"title":"Changed",)") + kBadItems + "}");
        return updated.ok() ? ok_status() : Status(updated.error());
      }
      case Command::remove:
        return remove("n");
    }
    // Not reached by any of the three commands, each of which returns from its case.
    return ok_status();
  }();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), GetParam().message);

  // These three checks together prove the change was undone whole: the old note with its items, no
  // trace of the new one, and the same entries in the outbox, compared field by field.
  EXPECT_EQ(**fetch_note_response(runtime_, db(), "n"), before);
  EXPECT_FALSE(fetch_note_response(runtime_, db(), "fresh")->has_value());
  EXPECT_EQ(outbox(), outbox_before);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailureHalfWay, testing::ValuesIn(kFailures), testing_support::CaseName());

// Two saves sent at once by one window, as it showed the note: one goes into the note, and the
// other, judged by the same view, finds the note written since and goes into a copy. Neither is
// merged over a state it never saw, and neither is lost.
TEST_F(NoteCommands, ConcurrentSavesOfOneWindowLoseNeither) {
  ASSERT_TRUE(create(R"({"id":"n","type":"text","title":"T","content":"","color":"sand"})").ok());
  const CallingWindow first_window = shown("n");
  // Taken before either save starts, so both arrivals hold the view of the unchanged note.
  const CallingWindow second_window = arriving();
  // A placeholder error, so that a save that never ran fails the assertion after the joins.
  Result<SavedNote> first = Error("not run"), second = Error("not run");
  // Calls update_note directly, since update() would take an arrival of its own and hand back the
  // note without its copy.
  auto save = [&](const CallingWindow& window, const char* request) {
    return update_note(runtime_, db(), window,
                       *decode_argument<UpdateNoteCommand>(std::string(R"({"request":)") + request + "}",
                                                           "update_note", "request"));
  };
  std::thread a([&] { first = save(first_window, R"({"id":"n","version":1,"title":"From A"})"); });
  std::thread b([&] { second = save(second_window, R"({"id":"n","version":1,"title":"From B"})"); });
  // Both threads must have finished before the results are read; each writes only its own.
  a.join();
  b.join();
  ASSERT_TRUE(first.ok() && second.ok());
  // Unequal flags mean that exactly one save made a copy.
  EXPECT_NE(first->copy.has_value(), second->copy.has_value()) << "one save in the note, one in a copy";
  // Either thread may win, so the expected titles follow from the result. If the first save made
  // the copy, the note holds "From B" and the copy is titled "From A (conflict copy)".
  const std::string in_note = first->copy ? "From B" : "From A";
  const std::string in_copy = first->copy ? "From A (conflict copy)" : "From B (conflict copy)";
  auto notes = get_all_notes(runtime_, db(), CallingWindow::arriving(views_, "main"));
  ASSERT_TRUE(notes.ok());
  EXPECT_THAT(*notes, testing::UnorderedElementsAre(Field(&db::Note::title, in_note), Field(&db::Note::title, in_copy)));
}

}  // namespace
}  // namespace vellumark::commands
