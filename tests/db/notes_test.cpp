/*
 * Checks how notes and their checklist items are stored, listed, replaced and removed on a real
 * SQLite file. Items sit in a table of their own, and much here turns on that: they are removed
 * with their note, a failed replacement leaves the earlier ones, and a read must show a note and
 * its items from the same moment. The last two tests check this under load, first with a writer on
 * the same store and then with one on a second connection. Raw SQL plants damaged values for the
 * strict reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/repository.h"
#include "db_fixture.h"

namespace vellumark::db {
namespace {

using testing::ElementsAre;
using testing::Field;

class Notes : public DbTest {};

// Keeps the order of the list, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> ids(const std::vector<Note>& notes) {
  std::vector<std::string> found;
  for (const Note& note : notes) found.push_back(note.id);
  return found;
}

TEST_F(Notes, ListIsNewestFirstWithItemsByPosition) {
  EXPECT_TRUE(list_notes(db())->empty());
  // The notes go in as January, March, February, so neither insertion order nor its reverse gives
  // the expected list. Only sorting by updated_at does.
  ASSERT_TRUE(upsert_note(db(), make_note("old", "2026-01-01T00:00:00+00:00")).ok());
  Note archived = make_note("archived-and-deleted", "2026-03-01T00:00:00+00:00");
  archived.archived = true;
  archived.deleted_at = "2026-03-02T00:00:00+00:00";
  ASSERT_TRUE(upsert_note(db(), archived).ok());
  Note checklist = make_note("checklist", "2026-02-01T00:00:00+00:00");
  checklist.type = "checklist";
  ASSERT_TRUE(upsert_note(db(), checklist).ok());
  // Positions 7, -1 and 3 come back as -1, 3 and 7: they order the items and are kept as given,
  // gaps and negatives included.
  ASSERT_TRUE(
      replace_checklist_items(db(), "checklist", {make_item("c", 7), make_item("a", -1), make_item("b", 3)}).ok());

  auto notes = list_notes(db());
  ASSERT_TRUE(notes.ok()) << notes.error().chain();
  EXPECT_EQ(ids(*notes), (std::vector<std::string>{"archived-and-deleted", "checklist", "old"}));
  // A note that is both archived and marked deleted is still listed, so leaving it out is up to
  // the caller.
  EXPECT_EQ((*notes)[0], archived);
  EXPECT_TRUE((*notes)[2].checklist_items.empty());
  EXPECT_THAT((*notes)[1].checklist_items, ElementsAre(ChecklistItem{"a", "checklist", "item", false, -1},
                                                       ChecklistItem{"b", "checklist", "item", false, 3},
                                                       ChecklistItem{"c", "checklist", "item", false, 7}));
}

TEST_F(Notes, FindReadsNoteAndItemsOrAbsent) {
  EXPECT_FALSE(find_note(db(), "missing")->has_value());
  Note note = make_note("n");
  note.type = "checklist";
  // The largest 32-bit signed value must survive the round trip. One more is refused, as the
  // strict read test shows.
  note.version = 2147483647;
  ASSERT_TRUE(upsert_note(db(), note).ok());
  ASSERT_TRUE(replace_checklist_items(db(), "n", {make_item("i2", 2), make_item("i1", 1)}).ok());
  auto found = find_note(db(), "n");
  ASSERT_TRUE(found.ok() && found->has_value());
  note.checklist_items = {ChecklistItem{"i1", "n", "item", false, 1}, ChecklistItem{"i2", "n", "item", false, 2}};
  EXPECT_EQ(**found, note);
}

TEST_F(Notes, UpsertUpdatesEverythingButCreatedAt) {
  ASSERT_TRUE(upsert_note(db(), make_note("n")).ok());
  Note changed = make_note("n", "2026-05-05T05:05:05.5+00:00");
  changed.type = "checklist";
  changed.title = "";
  changed.content = "new";
  changed.color = "sky";
  changed.pinned = true;
  changed.deleted_at = "2026-05-05T00:00:00+00:00";
  changed.version = 9;
  changed.sync_state = "synced";
  // The update carries another creation time, which must be ignored in favour of the one from the
  // first insert.
  changed.created_at = "1999-01-01T00:00:00+00:00";
  ASSERT_TRUE(upsert_note(db(), changed).ok());
  Note expected = changed;
  expected.created_at = make_note("n").created_at;
  EXPECT_EQ(**find_note(db(), "n"), expected);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM notes"), "1");
}

TEST_F(Notes, UpsertRefusesUnknownKindsAndStates) {
  Note bad_type = make_note("n");
  // Differs from the accepted "text" only in its capital letter, so the check on this column is
  // case-sensitive.
  bad_type.type = "Text";
  Note bad_state = make_note("n");
  bad_state.sync_state = "dirty";
  for (const Note& note : {bad_type, bad_state}) {
    Status written = upsert_note(db(), note);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "Failed to upsert note");
    // SQLite's own text sits one level down, as the cause of the repository's message.
    EXPECT_THAT(written.error().cause()->message(), testing::HasSubstr("CHECK constraint failed"));
  }
  EXPECT_TRUE(list_notes(db())->empty());
}

TEST_F(Notes, RemoveTakesItemsButLeavesOutboxAndPlacement) {
  ASSERT_TRUE(upsert_note(db(), make_note("n")).ok());
  ASSERT_TRUE(replace_checklist_items(db(), "n", {make_item("i", 0)}).ok());
  // The mutation and the placement both name note "n" and must outlive it. Only the checklist
  // items go with the note.
  ASSERT_TRUE(
      enqueue_mutation(db(), PendingMutation{"m", "n", "create", "{}", 1, 0, std::nullopt, "t", "t", std::nullopt})
          .ok());
  ASSERT_TRUE(upsert_window_placement(db(), WindowPlacement{"n", 1, 2, 3, 4, true, std::nullopt}).ok());
  ASSERT_TRUE(remove_note(db(), "n").ok());
  // Removing a note that does not exist counts as success.
  ASSERT_TRUE(remove_note(db(), "never-there").ok());
  EXPECT_FALSE(find_note(db(), "n")->has_value());
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM checklist_items"), "0");
  EXPECT_EQ(*count_pending_mutations(db()), 1);
  EXPECT_TRUE(get_window_placement(db(), "n")->has_value());
}

TEST_F(Notes, ReplaceItemsStoresUnderTheArgumentAndClearsWithEmptyList) {
  ASSERT_TRUE(upsert_note(db(), make_note("n")).ok());
  ChecklistItem foreign = make_item("i", 0);
  // The note named in the call decides where an item is stored, whatever the item itself says.
  foreign.note_id = "somebody-else";
  ASSERT_TRUE(replace_checklist_items(db(), "n", {foreign}).ok());
  EXPECT_THAT(find_note(db(), "n")->value().checklist_items, ElementsAre(Field(&ChecklistItem::note_id, "n")));
  ASSERT_TRUE(replace_checklist_items(db(), "n", {}).ok());
  EXPECT_TRUE(find_note(db(), "n")->value().checklist_items.empty());
}

TEST_F(Notes, FailedReplaceKeepsTheEarlierItems) {
  ASSERT_TRUE(upsert_note(db(), make_note("n")).ok());
  ASSERT_TRUE(upsert_note(db(), make_note("other")).ok());
  ASSERT_TRUE(replace_checklist_items(db(), "n", {make_item("keep", 0)}).ok());
  ASSERT_TRUE(replace_checklist_items(db(), "other", {make_item("taken", 0)}).ok());
  struct Failure {
    std::string note_id;
    std::vector<ChecklistItem> items;
    const char* message;
  };
  // Three ways to fail: two items at position 0 of one note, an id already used by another note,
  // and a note that does not exist. In the first, item "a" is acceptable by itself and must still
  // not remain after "b" is refused.
  const Failure failures[] = {
      {"n",
       {make_item("a", 0), make_item("b", 0)},
       "UNIQUE constraint failed: checklist_items.note_id, checklist_items.position"},
      {"n", {make_item("taken", 1)}, "UNIQUE constraint failed: checklist_items.id"},
      {"no-note", {make_item("x", 0)}, "FOREIGN KEY constraint failed"},
  };
  for (const Failure& failure : failures) {
    Status replaced = replace_checklist_items(db(), failure.note_id, failure.items);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message(), failure.message);
  }
  // Only "keep" may be left, which shows that the refused replacements neither removed the old
  // item nor left a new one behind.
  EXPECT_THAT(find_note(db(), "n")->value().checklist_items, ElementsAre(Field(&ChecklistItem::id, "keep")));
}

TEST_F(Notes, StrictReadsFailTheWholeList) {
  // One damaged column per round: a version one past the 32-bit limit, text where a number
  // belongs, bytes that are not UTF-8 (0x28 cannot follow 0xc3), and a blob where text belongs.
  const char* corruptions[] = {
      "UPDATE notes SET version = 2147483648", "UPDATE notes SET version = 'three'",
      "UPDATE notes SET pinned = 'yes'",       "UPDATE notes SET title = CAST(x'c328' AS TEXT)",
      "UPDATE notes SET color = x'00ff'",
  };
  for (const char* corruption : corruptions) {
    exec("DELETE FROM notes");
    ASSERT_TRUE(upsert_note(db(), make_note("n")).ok());
    // This note stays intact, yet the list must fail as a whole and not return it alone.
    ASSERT_TRUE(upsert_note(db(), make_note("fine", "2000-01-01")).ok());
    exec(std::string(corruption) + " WHERE id = 'n'");
    EXPECT_FALSE(list_notes(db()).ok()) << corruption;
    EXPECT_FALSE(find_note(db(), "n").ok()) << corruption;
  }
  // Each round recreated the notes, so only the colour from the last one needs repair. The version
  // goes to the highest accepted value to show that the limit itself is readable.
  exec("UPDATE notes SET version = 2147483647, color = 'sand' WHERE id = 'n'");
  EXPECT_TRUE(list_notes(db()).ok());
}

// Another thread rewrites the note and its items together in one transaction; every read must see
// a note and items from the same moment.
TEST_F(Notes, FindSeesTheNoteAndItsItemsFromOneMoment) {
  Note note = make_note("n");
  note.type = "checklist";
  ASSERT_TRUE(upsert_note(db(), note).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 2000; ++round) {
      Note next = note;
      // The title tells how many items belong to it: even rounds write "one" with one item, odd
      // rounds "two" with two. A reader can thus spot a mixture from a single read.
      next.title = round % 2 == 0 ? "one" : "two";
      std::vector<ChecklistItem> items = {make_item("a" + std::to_string(round), 0)};
      if (round % 2 != 0) items.push_back(make_item("b" + std::to_string(round), 1));
      // Both writes share one transaction. As two separate ones they would let a reader see the
      // new title with the old items.
      auto written = db().transaction(TransactionBehavior::immediate, [&](Connection& c) -> Status {
        VM_TRY(upsert_note(c, next));
        return replace_checklist_items(c, "n", items);
      });
      EXPECT_TRUE(written.ok());
    }
    done = true;
  });
  while (!done) {
    auto found = find_note(db(), "n");
    ASSERT_TRUE(found.ok());
    const Note& seen = **found;
    // Until the first round commits, the note still has its starting title and no items, so there
    // is nothing to compare.
    if (seen.title != note.title) {
      ASSERT_EQ(seen.checklist_items.size(), seen.title == "two" ? 2u : 1u) << seen.title;
    }
  }
  writer.join();
}

// A second connection, as another process would hold, rewrites the title and every item of each
// note to one token in one transaction; every read through the store must see one token per note.
TEST_F(Notes, ReadsAreOneMomentWhileAnotherConnectionWrites) {
  constexpr int kNotes = 4;
  constexpr int kItems = 8;
  // A separate connection does not go through the first store's lock, so only SQLite's own
  // isolation keeps its writes apart from the reads.
  auto other = open_database(dir_ / "notes.db");
  ASSERT_TRUE(other.ok()) << other.error().chain();
  // Each call rewrites 4 notes with 8 items each, using the same ids and a new token, in a single
  // transaction.
  const auto rewrite = [&](const Database& db, const std::string& token) {
    return db.transaction(TransactionBehavior::immediate, [&](Connection& c) -> Status {
      for (int n = 0; n < kNotes; ++n) {
        const std::string id = "n" + std::to_string(n);
        Note note = make_note(id);
        note.type = "checklist";
        note.title = token;
        VM_TRY(upsert_note(c, note));
        std::vector<ChecklistItem> items;
        for (int i = 0; i < kItems; ++i) items.push_back(make_item(id + "-" + std::to_string(i), i, token));
        VM_TRY(replace_checklist_items(c, id, items));
      }
      return ok_status();
    });
  };
  // The notes must be complete before reading starts, because the check expects 8 items from the
  // very first read.
  ASSERT_TRUE(rewrite(db(), "start").ok());

  std::atomic<bool> reading{true};
  std::thread writer([&] {
    for (int round = 0; reading; ++round) ASSERT_TRUE(rewrite(*other, std::to_string(round)).ok());
  });
  // Changed only on the reading thread, so a plain integer is enough.
  int torn = 0;
  const auto check = [&](const Note& note) {
    // The count is checked first, since a note with no items would otherwise pass the loop below.
    // Notes are judged one at a time, so two notes with different tokens in one list do not count
    // as torn.
    bool one_token = note.checklist_items.size() == kItems;
    for (const ChecklistItem& item : note.checklist_items) one_token = one_token && item.text == note.title;
    if (!one_token) ++torn;
  };
  for (int read = 0; read < 1000; ++read) {
    auto notes = list_notes(db());
    ASSERT_TRUE(notes.ok()) << notes.error().chain();
    for (const Note& note : *notes) check(note);
    // The remainder walks through n0 to n3 in turn, so each note is also read by itself.
    auto found = find_note(db(), "n" + std::to_string(read % kNotes));
    ASSERT_TRUE(found.ok() && found->has_value());
    check(**found);
  }
  // Must come before the join, because the writer runs until it sees this flag cleared.
  reading = false;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vellumark::db
