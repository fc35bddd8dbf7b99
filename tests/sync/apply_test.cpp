/*
 * Checks how a note answered by the service is written over the local store, against a real
 * database. Tests typically store a local note "n", hand apply_server_note or handle_conflict the
 * note that server_note() builds under the same id, and read back the note, its items, its version
 * record and the outbox. The failure tests take store_dump() first, have a step refused by bad
 * data, a trigger or a full disk, and expect the same dump afterwards, so a change lands whole or
 * not at all. Tables of cases cover the write stamp and the account that a conflict copy belongs
 * to.
 */
#include "sync/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/db_fixture.h"
#include "db/repository.h"
#include "log/testing.h"
#include "support/case_name.h"
#include "support/fault_vfs.h"

namespace vellumark::sync {
namespace {

using db::ChecklistItem;
using db::Note;
using db::PendingMutation;
using db::SyncVersion;

// Later than the creation time of the local notes, 2026-01-01, so a test can tell which of the two
// was kept. An existing note keeps its own time in its row, while the version record takes this
// one.
constexpr const char* kServerCreatedAt = "2026-02-01T00:00:00Z";

// Title, text, colour, version and item ids differ from those of the local note, so a stored field
// shows which side it came from. The positions 0 and 3 leave a gap: a write that renumbered the
// items would store 1 for the second and fail the comparison.
api::ApiNote server_note(std::string id = "n", int32_t version = 5) {
  api::ApiNote note;
  note.id = std::move(id);
  note.note_type = "checklist";
  note.title = "Server";
  note.content = "server text";
  note.color = "blue";
  note.pinned = true;
  note.archived = true;
  note.version = version;
  note.created_at = kServerCreatedAt;
  note.updated_at = "2026-02-02T00:00:00.5Z";
  note.checklist_items = {{"s1", "from the service", true, 0}, {"s2", "second", false, 3}};
  note.labels = {{"l", "Work", "red"}};
  return note;
}

// Holds no state of its own; everything lives in the database of DbTest. An ASSERT that fails in
// one of the helpers returns from the helper alone, so the test is marked as failed but still runs
// on.
class Apply : public db::DbTest {
 protected:
  // The local note "n": pending, two items, recorded as pushed at version 2.
  void store_local_note() {
    Note local = make_note("n");
    local.type = "checklist";
    local.title = "Mine";
    local.content = "my text";
    local.pinned = true;
    local.archived = true;
    // Gives both paths something to clear: the service's live note brings "n" back, and a conflict
    // copy starts out undeleted.
    local.deleted_at = "2026-01-05T00:00:00+00:00";
    local.version = 3;
    ASSERT_TRUE(db::upsert_note(db(), local).ok());
    ASSERT_TRUE(
        db::replace_checklist_items(db(), "n", {make_item("l1", 0, "my first"), make_item("l2", 1, "my second")}).ok());
    // Server version 2, pushed version 2 and no creation time from the service. Applying
    // server_note() as merely seen must change all three, to 5, none and kServerCreatedAt.
    ASSERT_TRUE(db::set_sync_version(db(), SyncVersion{"n", 2, 2, {}}).ok());
  }

  // The entry has no account, no retries and a next attempt in the past, so it is due at once
  // unless it is parked.
  void queue(const char* id, const char* note_id, const char* operation, bool parked = false) {
    ASSERT_TRUE(db::enqueue_mutation(
                    db(), PendingMutation{id, note_id, operation, "{\"version\":3}", 3, 0, std::nullopt,
                                          "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00", std::nullopt})
                    .ok());
    if (parked) {
      ASSERT_TRUE(db::park_mutation(db(), id, 5, "refused").ok());
    }
  }

  // Every row of the four tables the sync writes, as one text.
  std::string store_dump() {
    // In SQL, joining text with NULL gives NULL, and group_concat skips NULL rows, so without
    // IFNULL a note that is not deleted would drop out of the dump unnoticed. The first word of
    // each row names its table, and sorting makes two dumps comparable as plain text. The write
    // stamp is included, so a stamp left behind by an undone write shows as well.
    return query_text(
        "SELECT group_concat(r, '|') FROM ("
        "SELECT 'note ' || id || ' ' || type || ' ' || title || ' ' || version || ' ' || sync_state || ' ' || "
        "created_at || ' ' || IFNULL(deleted_at, '-') || ' stamp ' || write_stamp AS r FROM notes "
        "UNION ALL SELECT 'item ' || id || ' ' || note_id || ' ' || text || ' ' || position FROM checklist_items "
        "UNION ALL SELECT 'entry ' || id || ' ' || note_id || ' ' || operation || ' ' || next_attempt_at "
        "FROM pending_mutations "
        "UNION ALL SELECT 'version ' || note_id || ' ' || server_version || ' ' || IFNULL(pushed_version, '-') "
        "FROM sync_versions ORDER BY 1)");
  }

  std::vector<Note> notes() { return *db::list_notes(db()); }
};

TEST_F(Apply, NewNoteTakesEverythingFromTheService) {
  ASSERT_TRUE(apply_server_note(db(), server_note(), Holding::seen()).ok());
  // The result wraps an optional: the outer layer says whether the query worked, the inner one
  // whether the note exists. That is why the note itself is reached with two stars.
  auto stored = db::find_note(db(), "n");
  ASSERT_TRUE(stored->has_value());
  const Note& note = **stored;
  EXPECT_EQ(note.type, "checklist");
  EXPECT_EQ(note.title, "Server");
  EXPECT_TRUE(note.pinned && note.archived);
  EXPECT_EQ(note.version, 5);
  EXPECT_EQ(note.sync_state, "synced");
  EXPECT_EQ(note.created_at, "2026-02-01T00:00:00Z") << "times are stored as the service wrote them";
  EXPECT_EQ(note.updated_at, "2026-02-02T00:00:00.5Z");
  EXPECT_EQ(note.checklist_items,
            (std::vector<ChecklistItem>{{"s1", "n", "from the service", true, 0}, {"s2", "n", "second", false, 3}}));
  // Holding::seen() claims no change of this device, so the record has no pushed version.
  EXPECT_EQ(*db::get_sync_version(db(), "n"), (SyncVersion{"n", 5, std::nullopt, kServerCreatedAt}));
}

TEST_F(Apply, ExistingNoteKeepsItsCreationTimeAndLosesItsItems) {
  store_local_note();
  api::ApiNote server = server_note();
  // An empty list is an answer too: the note has no items now, so l1 and l2 have to go.
  server.checklist_items.clear();
  ASSERT_TRUE(apply_server_note(db(), server, Holding::seen()).ok());
  const Note note = **db::find_note(db(), "n");
  EXPECT_EQ(note.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(note.updated_at, "2026-02-02T00:00:00.5Z");
  EXPECT_EQ(note.title, "Server");
  EXPECT_EQ(note.deleted_at, std::nullopt);
  EXPECT_EQ(note.sync_state, "synced");
  EXPECT_TRUE(note.checklist_items.empty());
  // The record takes the service's creation time even though the note's row kept the local one.
  EXPECT_EQ(*db::get_sync_version(db(), "n"), (SyncVersion{"n", 5, std::nullopt, kServerCreatedAt}))
      << "the pushed version is cleared";
}

// The service keeps the note, deleted: its version stays recorded, so that a window still showing the
// note brings it back there from that version.
TEST_F(Apply, DeletedOnTheServiceRemovesTheNoteAndRecordsTheDeletedVersion) {
  store_local_note();
  // A record of an unrelated note, which shows that the removal touches "n" alone.
  ASSERT_TRUE(db::set_sync_version(db(), SyncVersion{"other", 1, std::nullopt, {}}).ok());
  queue("entry", "n", "update");
  api::ApiNote server = server_note();
  server.deleted_at = "2026-02-03T00:00:00+00:00";
  ASSERT_TRUE(apply_server_note(db(), server, Holding::seen()).ok());
  // The record moves from version 2 to 5 and loses its pushed version, which the dump prints as
  // "-". The queued update survives, since apply_server_note leaves the outbox alone.
  EXPECT_EQ(store_dump(), "entry entry n update 2026-01-01T00:00:00+00:00|version n 5 -|version other 1 -")
      << "the note and its items are gone; the outbox is the cycle's business";
  // The dump leaves out the service's creation time, so the record is compared in full here.
  EXPECT_EQ(*db::get_sync_version(db(), "n"), (SyncVersion{"n", 5, std::nullopt, kServerCreatedAt}));

  // The first call already removed the note, so the same answer arriving twice must succeed as
  // well.
  ASSERT_TRUE(apply_server_note(db(), server, Holding::seen()).ok()) << "a note that is not stored is no error";
}

// One way to spoil an otherwise good server_note(), with the text that error().message() must then
// give.
struct BadServerNote {
  const char* name;
  std::function<void(api::ApiNote&)> spoil;
  const char* message;
  VELLUMARK_PRINT_AS_NAME(BadServerNote)
};

// An unknown type is refused with the note's own row. The two item rows fail later, on the second
// item, when part of the write has been done, so they show that the earlier part is taken back.
// Their expected message is SQLite's own text rather than one naming the step.
const BadServerNote kBadServerNotes[] = {
    {"UnknownType", [](api::ApiNote& n) { n.note_type = "memo"; }, "Failed to upsert note"},
    {"TwoItemsAtOnePosition", [](api::ApiNote& n) { n.checklist_items[1].position = 0; },
     "UNIQUE constraint failed: checklist_items.note_id, checklist_items.position"},
    {"ItemIdOfAnotherNote", [](api::ApiNote& n) { n.checklist_items[1].id = "other-item"; },
     "UNIQUE constraint failed: checklist_items.id"},
};

class ApplyRefused : public Apply, public testing::WithParamInterface<BadServerNote> {};

TEST_P(ApplyRefused, WritesNothing) {
  store_local_note();
  // The case ItemIdOfAnotherNote needs this note: its item holds the id "other-item", and item ids
  // are unique across all notes, not just within one.
  ASSERT_TRUE(db::upsert_note(db(), make_note("other")).ok());
  ASSERT_TRUE(db::replace_checklist_items(db(), "other", {make_item("other-item", 0)}).ok());
  const std::string before = store_dump();
  api::ApiNote server = server_note();
  GetParam().spoil(server);
  Status applied = apply_server_note(db(), server, Holding::seen());
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), GetParam().message);
  EXPECT_EQ(store_dump(), before);
}

INSTANTIATE_TEST_SUITE_P(Notes, ApplyRefused, testing::ValuesIn(kBadServerNotes), testing_support::CaseName());

// Follows one conflict through each table it touches. The service's note takes over the id "n",
// the local text and items move to a new note under a new id, the entries queued for "n"
// disappear, and a single create for the copy joins the outbox.
TEST_F(Apply, ConflictCopyKeepsTheLocalTextAndItems) {
  store_local_note();
  queue("create", "n", "create");
  // The entries of "n" cover a create, a parked update and a waiting update. The one for note "o"
  // must outlive the conflict.
  queue("update", "n", "update", /*parked=*/true);
  queue("later-update", "n", "update");
  queue("other-note", "o", "update");

  // Has to exist before the call, as it is what collects the warning.
  log::ScopedCapture capture;
  auto copy_id = handle_conflict(db(), server_note());
  ASSERT_TRUE(copy_id.ok()) << copy_id.error().chain();
  ASSERT_TRUE(copy_id->has_value());
  EXPECT_EQ(capture.messages(log::Level::warn, log::target::kSync),
            std::vector<std::string>{"Handling conflict for note n"});

  const Note server = **db::find_note(db(), "n");
  EXPECT_EQ(server.title, "Server");
  EXPECT_EQ(server.sync_state, "synced");
  EXPECT_EQ(server.checklist_items.size(), 2u);

  const Note copy = **db::find_note(db(), **copy_id);
  // The length of a UUID in text form: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(copy.id.size(), 36u);
  EXPECT_EQ(copy.type, "checklist");
  EXPECT_EQ(copy.title, "Mine (conflict copy)");
  EXPECT_EQ(copy.content, "my text");
  // The local colour; the service's note is blue.
  EXPECT_EQ(copy.color, "sand");
  // The local note was pinned, archived and deleted at version 3. The copy inherits none of that:
  // it starts as a plain live note at version 1, waiting to be pushed.
  EXPECT_FALSE(copy.pinned || copy.archived);
  EXPECT_EQ(copy.deleted_at, std::nullopt);
  EXPECT_EQ(copy.version, 1);
  EXPECT_EQ(copy.sync_state, "pending");
  // Both times are text in one format, so comparing the strings compares the times. They may be
  // equal.
  EXPECT_LE(copy.created_at, copy.updated_at);
  ASSERT_EQ(copy.checklist_items.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Item ids are unique over the whole table, so the copy's items need ids of their own. Text
    // and position carry over unchanged.
    EXPECT_THAT(copy.checklist_items[i].id, testing::Not(testing::AnyOf("l1", "l2")));
    EXPECT_EQ(copy.checklist_items[i].text, i == 0 ? "my first" : "my second");
    EXPECT_EQ(copy.checklist_items[i].position, static_cast<int32_t>(i));
  }
  EXPECT_EQ(*db::get_sync_version(db(), copy.id), std::nullopt) << "the service has never seen the copy";

  auto due = db::list_due_mutations(db());
  ASSERT_EQ(due->size(), 2u) << "the note's create and updates are gone, the other note's entry stays";
  // Its next attempt lies in January 2026, ahead of the copy's fresh create, so it comes first.
  EXPECT_EQ((*due)[0].id, "other-note");
  const PendingMutation& create = (*due)[1];
  EXPECT_EQ(create.note_id, copy.id);
  EXPECT_NE(create.id, copy.id);
  EXPECT_EQ(create.operation, "create");
  EXPECT_EQ(create.version, 1);
  EXPECT_EQ(create.retry_count, 0);
  EXPECT_EQ(create.last_error, std::nullopt);
  EXPECT_LE(create.created_at, create.next_attempt_at);
  const auto& items = copy.checklist_items;
  // The payload is compared as exact text, so the order of its keys counts too. It carries the new
  // ids of the note and its items, and no version or flags. The raw strings need the delimiter x
  // because the title ends in a parenthesis followed by a quote, which would close a plain raw
  // string early.
  EXPECT_EQ(create.payload, R"x({"id":")x" + copy.id +
                                R"x(","type":"checklist","title":"Mine (conflict copy)","content":"my text",)x"
                                R"x("color":"sand","checklistItems":[{"id":")x" +
                                items[0].id + R"x(","text":"my first","completed":false,"position":0},{"id":")x" +
                                items[1].id + R"x(","text":"my second","completed":false,"position":1}]})x");
}

TEST_F(Apply, ConflictCopyOfATextNoteSendsNoItems) {
  Note local = make_note("n");
  // An empty title still gets the suffix, whose leading space stays.
  local.title = "";
  ASSERT_TRUE(db::upsert_note(db(), local).ok());
  auto copy_id = handle_conflict(db(), server_note());
  ASSERT_TRUE(copy_id.ok() && copy_id->has_value());
  const Note copy = **db::find_note(db(), **copy_id);
  EXPECT_EQ(copy.title, " (conflict copy)");
  EXPECT_TRUE(copy.checklist_items.empty());
  // The closing brace right after the colour proves that the checklistItems key is absent, not
  // merely an empty list.
  EXPECT_THAT(db::list_due_mutations(db())->at(0).payload, testing::EndsWith(R"("color":"sand"})"));
}

// With no local note there is no text to rescue, so the call succeeds with no copy id. The
// service's note is not stored either, and the queued delete stays.
TEST_F(Apply, ConflictOverANoteGoneHereWritesNothing) {
  queue("delete", "n", "delete");
  const std::string before = store_dump();
  auto copy_id = handle_conflict(db(), server_note());
  ASSERT_TRUE(copy_id.ok());
  EXPECT_EQ(*copy_id, std::nullopt);
  EXPECT_EQ(store_dump(), before);
}

// Which of the sync's writes reach the windows: a note put back, or one that now shows otherwise,
// takes a new write stamp; a note that shows the same keeps its stamp, so a window that saved it is
// still current once the service accepted that save; a note the service deleted goes, stamp and all.
struct StampCase {
  const char* name;
  std::function<void(Note&)> local;  // the local note "n" as stored before; nullptr: none
  std::function<void(api::ApiNote&)> server;
  const char* stamp;  // the note's stamp after: "kept", "new" or "gone"
  bool known_here = false;  // a version record of "n" is kept before
  VELLUMARK_PRINT_AS_NAME(StampCase)
};

// The local note as the service's note would leave it, at another version.
Note same_as_server() {
  // Version 3 against the service's 5 and a creation time of its own are the differences left. A
  // case that expects "kept" therefore shows that neither of them counts as a visible change.
  Note note = db::DbTest::make_note("n");
  const api::ApiNote server = server_note();
  note.type = server.note_type;
  note.title = server.title;
  note.content = server.content;
  note.color = server.color;
  note.pinned = server.pinned;
  note.archived = server.archived;
  note.version = 3;
  for (const api::ApiChecklistItem& item : server.checklist_items) {
    note.checklist_items.push_back({item.id, "n", item.text, item.completed, item.position});
  }
  return note;
}

// Reversing the list changes only the order of the answer: each item still carries its position,
// so the stored items come out the same. In the last case the creation time is the same instant as
// kServerCreatedAt, written with a fraction and a numeric offset instead of Z.
const StampCase kStampCases[] = {
    {"NewHere", nullptr, [](api::ApiNote&) {}, "new"},
    {"PutBackAfterADeleteHere", nullptr, [](api::ApiNote&) {}, "new", true},
    {"SameContentOtherVersion", [](Note&) {}, [](api::ApiNote&) {}, "kept"},
    {"ItemsListedOutOfPositionOrder", [](Note&) {},
     [](api::ApiNote& server) { std::reverse(server.checklist_items.begin(), server.checklist_items.end()); }, "kept"},
    {"OtherTitle", [](Note& note) { note.title = "Mine"; }, [](api::ApiNote&) {}, "new"},
    {"OtherTick", [](Note& note) { note.checklist_items[0].completed = false; }, [](api::ApiNote&) {}, "new"},
    {"OtherFlag", [](Note& note) { note.pinned = false; }, [](api::ApiNote&) {}, "new"},
    {"DeletedOnTheService", [](Note&) {},
     [](api::ApiNote& server) { server.deleted_at = "2026-02-03T00:00:00+00:00"; }, "gone"},
    {"DeletedOnTheServiceNotStoredHere", nullptr,
     [](api::ApiNote& server) { server.deleted_at = "2026-02-03T00:00:00+00:00"; }, "gone"},
    // Deleted and created again under its id with the very same content: a window showing it shows
    // the new life, and its change goes out from the new life's version stored here.
    {"AnotherLifeSameContent", [](Note&) {},
     [](api::ApiNote& server) { server.created_at = "2026-03-03T00:00:00+00:00"; }, "kept", true},
    {"TheLifeSeenInAnotherForm", [](Note&) {},
     [](api::ApiNote& server) { server.created_at = "2026-02-01T00:00:00.000+00:00"; }, "kept", true},
};

class Stamps : public Apply, public testing::WithParamInterface<StampCase> {};

TEST_P(Stamps, AWriteThatAWindowMayShowDifferentlyTakesANewStamp) {
  // A std::function made from nullptr is empty and tests false, so those cases start without a
  // stored note.
  if (GetParam().local) {
    Note local = same_as_server();
    GetParam().local(local);
    ASSERT_TRUE(db::upsert_note(db(), local).ok());
    ASSERT_TRUE(db::replace_checklist_items(db(), "n", local.checklist_items).ok());
  }
  // The stamps given so far, the local note's last.
  exec("UPDATE note_write_sequence SET last_stamp = 7; UPDATE notes SET write_stamp = 7");
  // Version 4 lies below the service's 5, and its creation time is the one server_note() carries
  // unless the case changes it.
  if (GetParam().known_here) {
    ASSERT_TRUE(db::set_sync_version(db(), SyncVersion{"n", 4, std::nullopt, kServerCreatedAt}).ok());
  }
  api::ApiNote server = server_note();
  GetParam().server(server);
  ASSERT_TRUE(apply_server_note(db(), server, Holding::seen()).ok());
  // MAX over no rows still returns one row, holding NULL, so a missing note reads as "gone"
  // instead of giving an empty result.
  const std::string stamp = query_text("SELECT IFNULL(MAX(write_stamp), 'gone') FROM notes WHERE id = 'n'");
  // The sequence stands at 7, so a single new stamp is 8. Any other number is passed through as it
  // is: a note stamped twice would show 9 and fail against "new".
  EXPECT_EQ(stamp == "gone" ? "gone" : stamp == "7" ? "kept" : stamp == "8" ? "new" : stamp, GetParam().stamp);
}

INSTANTIATE_TEST_SUITE_P(Cases, Stamps, testing::ValuesIn(kStampCases), testing_support::CaseName());

TEST_F(Apply, TheAnswerToThisDevicesChangeRecordsItsVersion) {
  // own_change(4) says that the answer belongs to the push of local version 4, so the record keeps
  // 4 beside the service's 5. The later answer, merely seen, moves the record to 6 and drops the
  // 4.
  ASSERT_TRUE(apply_server_note(db(), server_note(), Holding::own_change(4)).ok());
  EXPECT_EQ(*db::get_sync_version(db(), "n"), (SyncVersion{"n", 5, 4, kServerCreatedAt}));
  ASSERT_TRUE(apply_server_note(db(), server_note("n", 6), Holding::seen()).ok());
  EXPECT_EQ(*db::get_sync_version(db(), "n"), (SyncVersion{"n", 6, std::nullopt, kServerCreatedAt}));
}

// This device's own change, answered on a life the record does not know yet (it created the note
// again under its id): the window that made the change stays current, and the version rule sends its
// next save with the new life's version.
TEST_F(Apply, TheAnswerToThisDevicesOwnChangeOnANewLifeKeepsTheStamp) {
  Note local = same_as_server();
  ASSERT_TRUE(db::upsert_note(db(), local).ok());
  ASSERT_TRUE(db::replace_checklist_items(db(), "n", local.checklist_items).ok());
  exec("UPDATE note_write_sequence SET last_stamp = 7; UPDATE notes SET write_stamp = 7");
  // The record still describes the earlier life: version 4, with the old creation time.
  ASSERT_TRUE(db::set_sync_version(db(), SyncVersion{"n", 4, 3, kServerCreatedAt}).ok());
  // A new life counts from 1 again, so the record must accept a version lower than the 4 it holds.
  api::ApiNote server = server_note("n", 1);
  server.created_at = "2026-03-03T00:00:00+00:00";
  ASSERT_TRUE(apply_server_note(db(), server, Holding::own_change(3)).ok());
  EXPECT_EQ(query_text("SELECT write_stamp FROM notes WHERE id = 'n'"), "7");
  EXPECT_EQ(*db::get_sync_version(db(), "n"), (SyncVersion{"n", 1, 3, "2026-03-03T00:00:00+00:00"}));
}

// The store's sequence hands out 1 for the service's note and 2 for the copy, so each of the two
// writes takes a stamp of its own.
TEST_F(Apply, AConflictStampsTheWriteOverTheNoteAndTheCopy) {
  store_local_note();
  auto copy = handle_conflict(db(), server_note());
  ASSERT_TRUE(copy.ok() && copy->has_value());
  EXPECT_EQ(query_text("SELECT group_concat(write_stamp) FROM notes WHERE id = 'n'"), "1");
  EXPECT_EQ(query_text("SELECT group_concat(write_stamp) FROM notes WHERE id = '" + **copy + "'"), "2");
}

// Whose the conflict copy of changes made on a note's earlier life is: it keeps the note as its
// newest change left it, so it goes to the account of the newest of the note's entries that has
// one; with none (entries made signed out, or a pending note with no entry), to the run's account.
// Never to whoever is signed in now: a sign-in during the run is not the author of the text.
struct CopyOwner {
  const char* name;
  std::vector<const char*> entries;  // the accounts of the note's entries, oldest first; nullptr: none
  const char* owner;
  VELLUMARK_PRINT_AS_NAME(CopyOwner)
};

// The accounts of the two-entry cases differ in what comes last: "tid:two" wins as the newest,
// while a newest entry without an account is passed over for the older "tid:one". The run's
// account steps in only when no entry names one.
const CopyOwner kCopyOwners[] = {
    {"TheEntriesAccount", {"tid:one", "tid:one"}, "tid:one"},
    {"TheNewestEntrysAccount", {"tid:one", "tid:two"}, "tid:two"},
    {"TheNewestEntryWithAnAccount", {"tid:one", nullptr}, "tid:one"},
    {"EntriesMadeSignedOutGoToTheRunsAccount", {nullptr}, "tid:run"},
    {"NoEntryGoesToTheRunsAccount", {}, "tid:run"},
};

class CopyOwners : public Apply, public testing::WithParamInterface<CopyOwner> {};

TEST_P(CopyOwners, TheCopyIsTheAccountsWhoseChangesItKeeps) {
  store_local_note();
  int n = 0;
  for (const char* account : GetParam().entries) {
    // All entries share the same times, so times cannot tell which is newest; the order of
    // queuing, which the ids e1 and e2 follow, has to.
    const std::string id = "e" + std::to_string(++n);
    ASSERT_TRUE(
        db::enqueue_mutation(db(), PendingMutation{id, "n", "update", "{\"version\":3}", 3, 0, std::nullopt,
                                                   "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00",
                                                   account ? std::optional<std::string>(account) : std::nullopt})
            .ok());
  }
  // The account signed in now matches no expected owner, so taking it by mistake would fail each
  // case.
  ASSERT_TRUE(db::set_metadata(db(), db::kIdentityKeyName, "tid:now").ok());
  // settle_new_life works on a connection that the caller has locked, unlike handle_conflict,
  // which is given the database itself.
  Status settled = db().locked([](db::Connection& c) { return settle_new_life(c, server_note(), "tid:run"); });
  ASSERT_TRUE(settled.ok()) << settled.error().chain();
  auto due = db::list_due_mutations(db());
  ASSERT_EQ(due->size(), 1u) << "the copy's create alone";
  EXPECT_EQ(due->at(0).operation, "create");
  EXPECT_NE(due->at(0).note_id, "n");
  EXPECT_EQ(due->at(0).account, std::optional<std::string>(GetParam().owner));
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyOwners, testing::ValuesIn(kCopyOwners), testing_support::CaseName());

// The trigger text is placed between CREATE TRIGGER and its body, so it has to name the moment,
// the table and, where needed, a WHEN condition.
struct RefusedStep {
  const char* name;
  const char* trigger;  // the statement and condition that RAISE(ABORT) refuses
  const char* message;
  VELLUMARK_PRINT_AS_NAME(RefusedStep)
};

// Each step of a conflict, refused in turn. The local note "n" exists, so the service's row is an
// update and the copy's row the only insert into notes.
const RefusedStep kRefusedSteps[] = {
    {"ServiceRow", "BEFORE UPDATE ON notes", "Failed to upsert note"},
    {"ServiceItems", "BEFORE INSERT ON checklist_items WHEN NEW.note_id = 'n'", "refused"},
    {"ServiceRecord", "BEFORE INSERT ON sync_versions", "Failed to set sync version"},
    {"CopyRow", "BEFORE INSERT ON notes WHEN NEW.id != 'n'", "Failed to upsert note"},
    {"CopyItems", "BEFORE INSERT ON checklist_items WHEN NEW.note_id != 'n'", "refused"},
    {"CopyCreate", "BEFORE INSERT ON pending_mutations", "Failed to enqueue mutation"},
    {"RemovingEntries", "BEFORE DELETE ON pending_mutations", "Failed to dequeue mutation"},
};

class ConflictRefused : public Apply, public testing::WithParamInterface<RefusedStep> {};

TEST_P(ConflictRefused, LeavesEverythingAsItWas) {
  store_local_note();
  // With the record gone, the service's version goes in as a new row, which is what the
  // ServiceRecord trigger refuses.
  ASSERT_TRUE(db::remove_sync_version(db(), "n").ok());
  // A delete trigger fires per row, so RemovingEntries needs an entry of "n" to remove.
  queue("update", "n", "update");
  const std::string before = store_dump();
  // RAISE(ABORT) undoes the refused statement but leaves the transaction open. The steps before it
  // disappear only if handle_conflict rolls back, which the dump then shows.
  exec(std::string("CREATE TRIGGER refuse ") + GetParam().trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto copy_id = handle_conflict(db(), server_note());
  ASSERT_FALSE(copy_id.ok());
  EXPECT_EQ(copy_id.error().message(), GetParam().message);
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(store_dump(), before);
}

INSTANTIATE_TEST_SUITE_P(Steps, ConflictRefused, testing::ValuesIn(kRefusedSteps), testing_support::CaseName());

// A full disk fails the commit: the whole change is reported as the note that could not be written.
class ApplyOnAFullDisk : public Apply {
 protected:
  // A SQLite connection keeps the VFS it was opened with, so the faulty one is installed before
  // the base class sets up the store.
  void SetUp() override {
    testing_support::FaultVfs::install();
    Apply::SetUp();
  }
  // The switch outlives the test's database, so it is turned off even if the test ended early.
  void TearDown() override { testing_support::FaultVfs::install().set_disk_full(false); }
};

TEST_F(ApplyOnAFullDisk, FailsAsWritingTheNoteAndWritesNothing) {
  store_local_note();
  queue("update", "n", "update");
  const std::string before = store_dump();
  testing_support::FaultVfs::install().set_disk_full(true);
  Status applied = apply_server_note(db(), server_note(), Holding::seen());
  auto copied = handle_conflict(db(), server_note());
  // Space is back before the first ASSERT, so a failed check cannot leave the disk full, and the
  // store is read under normal conditions.
  testing_support::FaultVfs::install().set_disk_full(false);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().chain(), "Failed to upsert note: database or disk is full");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().chain(), "Failed to upsert note: database or disk is full");
  EXPECT_EQ(store_dump(), before);
}

TEST_F(Apply, RefusedRemovalLeavesTheNoteAndRecord) {
  store_local_note();
  const std::string before = store_dump();
  api::ApiNote server = server_note();
  server.deleted_at = "2026-02-03T00:00:00+00:00";
  // The note is stored with a version record, so recording the deleted version is an update.
  // Refusing that step must also bring back the note and its items.
  for (const char* trigger : {"BEFORE DELETE ON notes", "BEFORE UPDATE ON sync_versions"}) {
    exec(std::string("CREATE TRIGGER refuse ") + trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // EXPECT lets the loop go on after a failure, so the trigger is dropped before the next one is
    // created under the same name.
    EXPECT_FALSE(apply_server_note(db(), server, Holding::seen()).ok()) << trigger;
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(store_dump(), before) << trigger;
  }
}

}  // namespace
}  // namespace vellumark::sync
