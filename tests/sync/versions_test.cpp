/*
 * Checks the two kinds of number that sync keeps for a note. The service's version, recorded with
 * the version this device last pushed from, decides what a queued change is sent with and whether
 * an answer is news. The write stamp, counted up across the whole store, tells whether a window
 * still shows the note as stored. Plain rules are tested from tables, the record and stamp
 * functions run on a real store, and WindowViews is tested in memory. There a call must first
 * arrive() and later hand that arrival back with its answer, because the order of arrival decides
 * which view stands.
 */
#include "sync/versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "db/db_fixture.h"
#include "db/repository.h"
#include "support/case_name.h"

namespace vellumark::sync::versions {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Adding one to the greatest signed integer is undefined in C++, so the step from the greatest to
// the least value has to be made on purpose; -1 to 0 is an ordinary step.
TEST(Versions, ASaveLeavesOneMoreWrappingAsA32BitInteger) {
  EXPECT_EQ(after_save(1), 2);
  EXPECT_EQ(after_save(-1), 0);
  EXPECT_EQ(after_save(kMax), kMin);
}

// A row's record holds the service's version, 9, and then the version this device last pushed
// from, which may be absent. entry_version is the version the queued change was made from.
struct ToSendCase {
  const char* name;
  std::optional<db::SyncVersion> record;
  int32_t entry_version;
  int32_t expected;  // carried is always 100
  VELLUMARK_PRINT_AS_NAME(ToSendCase)
};

// S is 9 throughout; the entry carries 100.
const ToSendCase kToSendCases[] = {
    {"NoRecord", std::nullopt, 4, 100},
    {"NothingPushed", db::SyncVersion{"n", 9, std::nullopt, {}}, 4, 100},
    {"MadeFromThePushedVersion", db::SyncVersion{"n", 9, 4, {}}, 4, 9},
    {"MadeFromTheVersionThePushedSaveLeft", db::SyncVersion{"n", 9, 4, {}}, 5, 9},
    {"MadeFromAnOlderView", db::SyncVersion{"n", 9, 4, {}}, 3, 100},
    {"MadeFromALaterView", db::SyncVersion{"n", 9, 4, {}}, 6, 100},
    {"AcrossTheWrap", db::SyncVersion{"n", 9, kMax, {}}, kMin, 9},
    {"NotAcrossTheWrapTheOtherWay", db::SyncVersion{"n", 9, kMin, {}}, kMax, 100},
};

class ToSend : public testing::TestWithParam<ToSendCase> {};

// With 4 pushed, a change made from 4, or from the 5 that the pushed save left, follows this
// device's own change and goes with 9. One made from 3 or 6 keeps the carried 100. The same "one
// more" wraps: after the greatest value comes the least, but the greatest does not follow the
// least.
TEST_P(ToSend, OnlyAnEntryThatFollowsThisDevicesOwnChangeGoesWithTheServicesVersion) {
  EXPECT_EQ(to_send(GetParam().record, GetParam().entry_version, 100), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToSend, testing::ValuesIn(kToSendCases), testing_support::CaseName());

TEST(Versions, OnlyTheVeryVersionSeenOfTheLifeSeenIsCurrent) {
  const std::string first = "2026-01-01T00:00:00+00:00";
  const std::string again = "2026-03-01T00:00:00+00:00";
  // Being current takes the same version and, where both sides know it, the same creation time. A
  // time missing on either side leaves the version to decide, and no record at all means not
  // current.
  const db::SyncVersion seen{"n", 3, std::nullopt, first};
  EXPECT_TRUE(is_current(&seen, {3, first}));
  EXPECT_FALSE(is_current(&seen, {4, first}));
  EXPECT_FALSE(is_current(&seen, {1, again})) << "a note created again starts at 1";
  EXPECT_FALSE(is_current(&seen, {3, again})) << "created again and edited back to the version seen";
  EXPECT_TRUE(is_current(&seen, {3, std::nullopt})) << "an answer that does not say is judged by its version";
  const db::SyncVersion from_before{"n", 3, std::nullopt, std::nullopt};
  EXPECT_TRUE(is_current(&from_before, {3, again})) << "a record kept before creation times were";
  EXPECT_FALSE(is_current(nullptr, {1, first}));
}

class VersionRecords : public db::DbTest {};

TEST_F(VersionRecords, OwnChangeSeenAndForgotten) {
  db().locked([](db::Connection& c) {
    const std::string life = "2026-01-01T00:00:00+00:00";
    // The last argument, 6, is the version the change was pushed from. It ends up as the record's
    // pushed version next to the service's 7.
    ASSERT_TRUE(record_own_change(c, "n", {7, life}, 6).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 7, 6, life}));
    // Seeing a version that is not this device's own change clears the pushed version, so
    // to_send() no longer treats queued changes as following one.
    ASSERT_TRUE(record_seen(c, "n", {8, life}).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 8, std::nullopt, life}));
    ASSERT_TRUE(record_own_change(c, "n", {9, std::nullopt}, 8).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 9, 8, std::nullopt}))
        << "an answer that did not say leaves no creation time of an earlier answer";
    // Puts a creation time back, so the check after forget() has one that could have survived.
    ASSERT_TRUE(record_seen(c, "n", {9, life}).ok());
    ASSERT_TRUE(forget(c, "n").ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), std::nullopt);
    ASSERT_TRUE(record_seen(c, "n", {1, std::nullopt}).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 1, std::nullopt, std::nullopt}))
        << "forgetting the note took its creation time too";
  });
}

TEST_F(VersionRecords, EveryWriteThatShowsOtherwiseTakesANumberNeverGivenBefore) {
  db().locked([&](db::Connection& c) {
    // upsert_note() writes the note without stamping it, which is why its stamp reads 0; the notes
    // below go through write_note().
    ASSERT_TRUE(db::upsert_note(c, make_note("old")).ok());
    EXPECT_EQ(*stamp_of(c, "old"), 0) << "a note no write stamped yet";
    EXPECT_EQ(*stamp_of(c, "gone"), std::nullopt);
    EXPECT_EQ(*write_note(c, make_note("a")), 1) << "new to the store";
    // One counter serves the whole store: "a" takes 1, "b" takes 2, and the change to "a" takes 3,
    // not 2.
    EXPECT_EQ(*write_note(c, make_note("b")), 2);
    db::Note changed = make_note("a");
    changed.content = "changed";
    EXPECT_EQ(*write_note(c, changed), 3);
    EXPECT_EQ(*write_note(c, changed), 3) << "the same again keeps the stamp";
    EXPECT_EQ(*stamp_of(c, "a"), 3);
    // This removes the note holding the highest stamp, 3. Counting on from the stored notes would
    // find 2 on "b" and give 3 a second time; a window still holding 3 from the first life would
    // then pass as current.
    ASSERT_TRUE(db::remove_note(c, "a").ok());
    EXPECT_EQ(*write_note(c, changed), 4) << "made again under its id, the note takes a number never given";
    EXPECT_EQ(*db::find_note(c, "a"), changed) << "written as given";
  });
}

// What a window shows of a note: a write that changes it stamps the note, any other keeps the stamp.
struct ShownCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and work only on
  // the note they are given.
  void (*change)(db::Note&);
  bool shows_otherwise;
  VELLUMARK_PRINT_AS_NAME(ShownCase)
};

// The rows marked false set the limit: version, sync state and times are not shown, and neither is
// the order of the items in the vector as long as each keeps its position. Swapping the positions
// themselves is shown, and so is a changed item id.
const ShownCase kShownCases[] = {
    {"Title", [](db::Note& n) { n.title = "Other"; }, true},
    {"Content", [](db::Note& n) { n.content = "Other"; }, true},
    {"Colour", [](db::Note& n) { n.color = "green"; }, true},
    {"Kind", [](db::Note& n) { n.type = "text"; }, true},
    {"Pinned", [](db::Note& n) { n.pinned = true; }, true},
    {"Archived", [](db::Note& n) { n.archived = true; }, true},
    {"DeletionTime", [](db::Note& n) { n.deleted_at = "2026-02-01T00:00:00+00:00"; }, true},
    {"ItemTicked", [](db::Note& n) { n.checklist_items[1].completed = true; }, true},
    {"ItemText", [](db::Note& n) { n.checklist_items[0].text = "eggs"; }, true},
    {"ItemAdded", [](db::Note& n) { n.checklist_items.push_back({"c", n.id, "bread", false, 2}); }, true},
    {"ItemRemoved", [](db::Note& n) { n.checklist_items.pop_back(); }, true},
    {"ItemsMoved", [](db::Note& n) { std::swap(n.checklist_items[0].position, n.checklist_items[1].position); }, true},
    {"ItemId", [](db::Note& n) { n.checklist_items[0].id = "other"; }, true},
    {"NothingSaveAgain", [](db::Note&) {}, false},
    {"VersionOnly", [](db::Note& n) { n.version = 7; }, false},
    {"SyncStateOnly", [](db::Note& n) { n.sync_state = "error"; }, false},
    {"TimesOnly",
     [](db::Note& n) {
       n.updated_at = "2026-03-01T00:00:00+00:00";
       n.created_at = "2026-03-01T00:00:00+00:00";
     },
     false},
    {"ItemsHandedOverOutOfPositionOrder", [](db::Note& n) { std::swap(n.checklist_items[0], n.checklist_items[1]); },
     false},
};

class WhatAWindowShows : public db::DbTest, public testing::WithParamInterface<ShownCase> {};

// The base note is a checklist with two items because rows index both of them and one row turns
// the type into "text"; each edit has to be a real difference.
TEST_P(WhatAWindowShows, OnlyAWriteThatShowsOtherwiseStampsTheNote) {
  db::Note note = make_note("n");
  note.type = "checklist";
  note.checklist_items = {{"a", "n", "milk", false, 0}, {"b", "n", "tea", false, 1}};
  db().locked([&](db::Connection& c) {
    const int64_t before = *write_note(c, note);
    db::Note written = note;
    GetParam().change(written);
    // The comparison is checked by itself as well as through the stamp, so a failure tells whether
    // shows_the_same() or write_note() went wrong.
    EXPECT_EQ(shows_the_same(note, written), !GetParam().shows_otherwise);
    const int64_t after = *write_note(c, written);
    EXPECT_EQ(after != before, GetParam().shows_otherwise);
    // The first star opens the result, the second the optional note inside it.
    db::Note stored = **db::find_note(c, "n");
    // The store gives items back by position, so the expected note is put in that order first.
    // This matters for the rows that swap positions or vector places.
    std::sort(written.checklist_items.begin(), written.checklist_items.end(),
              [](const auto& l, const auto& r) { return l.position < r.position; });
    written.created_at = note.created_at;  // a stored note keeps its creation time
    // An unchanged stamp must not mean a skipped write: version 7 or the state "error" has to
    // reach the store even though no window shows it.
    EXPECT_EQ(stored, written) << "written whatever it shows";
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, WhatAWindowShows, testing::ValuesIn(kShownCases), testing_support::CaseName());

// Creation times are compared as instants, not as text: 12:00 at +02:00 is 10:00 at +00:00, the
// same life, while one millisecond more is a new one. A text that is no time counts as another
// life, but a time missing on either side, or no record, does not.
TEST(Versions, ANewLifeIsAnotherCreationInstant) {
  const db::SyncVersion seen{"n", 3, std::nullopt, "2026-01-01T10:00:00+00:00"};
  EXPECT_FALSE(is_new_life(&seen, {1, "2026-01-01T10:00:00+00:00"}));
  EXPECT_FALSE(is_new_life(&seen, {1, "2026-01-01T10:00:00.000Z"})) << "one instant written in another form";
  EXPECT_FALSE(is_new_life(&seen, {1, "2026-01-01T12:00:00+02:00"})) << "one instant at another offset";
  EXPECT_TRUE(is_new_life(&seen, {1, "2026-01-01T10:00:00.001+00:00"}));
  EXPECT_TRUE(is_new_life(&seen, {1, "not a time"}));
  EXPECT_FALSE(is_new_life(&seen, {1, std::nullopt})) << "an answer that does not say";
  EXPECT_FALSE(is_new_life(nullptr, {1, "2026-01-01T10:00:00+00:00"}));
  const db::SyncVersion from_before{"n", 3, std::nullopt, std::nullopt};
  EXPECT_FALSE(is_new_life(&from_before, {1, "2026-01-01T10:00:00+00:00"}));
  EXPECT_TRUE(is_current(&seen, {3, "2026-01-01T10:00:00Z"})) << "the life seen, in another form";
}

struct StandingCase {
  const char* name;
  std::optional<int64_t> view;  // the stamp the window was answered with; none: no view
  bool showed;                  // a note window's view, with the note as shown
  std::optional<int64_t> stamp;  // the note's stamp now; none: not stored
  Standing standing;
  VELLUMARK_PRINT_AS_NAME(StandingCase)
};

// A stored note is current if its stamp equals the view's, and behind if the view is older or
// there is none, even at stamp 0. For a note no longer stored, the answer is "removed" only if the
// window held the note itself; a library that merely listed it gets "unknown".
const StandingCase kStandingCases[] = {
    {"AnsweredWithTheNoteAsStored", 3, true, 3, Standing::current},
    {"TheLibrarysViewOfItsList", 3, false, 3, Standing::current},
    {"WrittenSinceTheWindowsAnswer", 2, true, 3, Standing::behind},
    {"NeverShownHere", std::nullopt, false, 3, Standing::behind},
    {"ANoteFromBeforeStampsWithNoView", std::nullopt, false, 0, Standing::behind},
    {"RemovedWhileANoteWindowShowedIt", 3, true, std::nullopt, Standing::removed},
    {"RemovedWhileTheLibraryListedIt", 3, false, std::nullopt, Standing::unknown},
    {"NoSuchNote", std::nullopt, false, std::nullopt, Standing::unknown},
};

class StandingOf : public testing::TestWithParam<StandingCase> {};

TEST_P(StandingOf, AWindowChangesANoteOnlyAsItShowedIt) {
  const StandingCase& row = GetParam();
  std::optional<WindowView> view;
  // An empty note will do here: what separates a note window's view from the library's is whether
  // there is a note at all.
  if (row.view) view = WindowView{*row.view, row.showed ? std::make_shared<const db::Note>() : nullptr};
  EXPECT_EQ(standing(view ? &*view : nullptr, row.stamp), row.standing);
}

INSTANTIATE_TEST_SUITE_P(Cases, StandingOf, testing::ValuesIn(kStandingCases), testing_support::CaseName());

// The stamps a window holds, by note.
using Stamps = std::map<std::string, int64_t>;

// Reads the views the way a call would, so it counts as an arrival itself. held may be null for a
// window that has nothing yet. What record_list() stored does not appear here, since a list is
// kept as one stamp and not as an entry for each note.
Stamps stamps(WindowViews& views, std::string_view window) {
  Stamps held;
  const auto now = views.arrive(window);
  if (now.held) {
    for (const WindowViews::Entry& entry : now.held->entries) held[entry.note_id] = entry.view.stamp;
  }
  return held;
}

TEST(WindowViews, AViewIsReplacedOnlyByTheAnswerToALaterCall) {
  WindowViews views;
  // Both calls arrive before either is answered; their order here, not the order of the record()
  // calls below, ranks the answers.
  const auto first = views.arrive("note-a");
  const auto second = views.arrive("note-a");
  views.record(second, "a", {5, nullptr});
  // The stamp 6 is higher than the 5 already held, yet it is dropped, because its call arrived
  // first.
  views.record(first, "a", {6, nullptr});
  EXPECT_EQ(stamps(views, "note-a"), (Stamps{{"a", 5}}))
      << "the page shows the answer to the call it sent last, whichever was read first";
  views.record(views.arrive("note-b"), "b", {7, nullptr});
  EXPECT_EQ(stamps(views, "note-a"), (Stamps{{"a", 5}})) << "a window's view is its own";
  EXPECT_EQ(second.view_of("a"), nullptr) << "what the window held when a call arrived stays as it was";
  // An arrival is a snapshot: this one keeps stamp 5 although a later call records 9, so a change
  // is judged by what its window held when the call came in.
  const auto third = views.arrive("note-a");
  views.record(views.arrive("note-a"), "a", {9, nullptr});
  ASSERT_NE(third.view_of("a"), nullptr);
  EXPECT_EQ(third.view_of("a")->stamp, 5);
}

// The library's list is read as of the last stamp given: a note holding that stamp or an older one
// is listed as it stands; one written since, or made after, is not.
TEST(WindowViews, TheLibrarysListCoversWhatNothingWroteSince) {
  WindowViews views;
  views.record_list(views.arrive("main"), 10);
  // A new arrival is needed to see the list, since one taken before record_list() would still hold
  // the earlier state.
  const auto call = views.arrive("main");
  EXPECT_EQ(call.standing("listed", 3), Standing::current);
  EXPECT_EQ(call.standing("listed", 10), Standing::current);
  EXPECT_EQ(call.standing("written-since", 11), Standing::behind);
  EXPECT_EQ(call.standing("gone", std::nullopt), Standing::unknown);
  EXPECT_EQ(views.arrive("note-x").standing("listed", 3), Standing::behind) << "another window listed nothing";
}

TEST(WindowViews, TheLibrarysListReplacesItsViewsButNotALaterAnswer) {
  WindowViews views;
  views.record_list(views.arrive("main"), 10);
  // Three calls are open at once, in the order early list, slow list, create. The answers come in
  // the order create, slow list, early list, so order of arrival and order of answer pull apart.
  const auto early_list = views.arrive("main");
  const auto slow_list = views.arrive("main");
  const auto create = views.arrive("main");
  views.record(create, "new", {12, nullptr});
  views.record(views.arrive("main"), "b", {14, nullptr});
  // The create and the call for "b" arrived after this list, so their stamps 12 and 14 stay
  // although the list is only as of 11. For notes without a view of their own the covered stamp
  // moves from 10 to 11.
  views.record_list(slow_list, 11);
  EXPECT_EQ(stamps(views, "main"), (Stamps{{"b", 14}, {"new", 12}})) << "what later calls answered stays";
  const auto now = views.arrive("main");
  EXPECT_EQ(now.standing("new", 12), Standing::current);
  EXPECT_EQ(now.standing("b", 14), Standing::current);
  EXPECT_EQ(now.standing("old", 11), Standing::current) << "the slow list, as of 11";
  EXPECT_EQ(now.standing("old", 13), Standing::behind);
  // As of 20, this list would make a note with stamp 13 current, but it arrived before the slow
  // list already recorded and is ignored.
  views.record_list(early_list, 20);
  EXPECT_EQ(views.arrive("main").standing("old", 13), Standing::behind) << "a list sent before, answered late";
  views.record_deleted(views.arrive("main"), "new");
  EXPECT_EQ(views.arrive("main").standing("new", std::nullopt), Standing::unknown);
}

TEST(WindowViews, AClosedWindowsViewsGo) {
  WindowViews views;
  // Both windows hold the same note at the same stamp, so the checks show that closing goes by
  // window and not by note.
  views.record(views.arrive("note-a"), "a", {1, nullptr});
  views.record(views.arrive("main"), "a", {1, nullptr});
  views.close_window("note-a");
  EXPECT_TRUE(stamps(views, "note-a").empty());
  EXPECT_EQ(stamps(views, "main"), (Stamps{{"a", 1}}));
  EXPECT_EQ(views.arrive("note-a").view_of("a"), nullptr) << "a window opened again under the label holds nothing";
}

// A call answered after its window closed speaks for nobody: the window opened again under the label,
// whose first call arrived before that answer, holds only what its own calls were answered with.
TEST(WindowViews, AnAnswerAfterItsWindowClosedIsForNobody) {
  // The control run takes the same steps without closing, which shows that the closing alone turns
  // "current" into "behind".
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the window closes before the answer" : "control: it stays open");
    WindowViews views;
    const auto save = views.arrive("note-a");
    const auto list = views.arrive("main");
    if (closes) {
      views.close_window("note-a");
      views.close_window("main");
      // Opening the labels again before the old answers are recorded is the point: the label is in
      // use once more, so a check by label alone would give those answers to the new window.
      views.arrive("note-a");
      views.arrive("main");
    }
    views.record(save, "a", {4, nullptr});
    views.record_list(list, 9);
    EXPECT_EQ(views.arrive("note-a").standing("a", 4), closes ? Standing::behind : Standing::current);
    EXPECT_EQ(views.arrive("main").standing("listed", 9), closes ? Standing::behind : Standing::current);
  }
}

// The library creates a note while a list load it sent next reads the store before the create
// committed: whichever answer is recorded first, the list says nothing of the new note, and the
// library shows it from the create's answer. A list read after the create stands over it.
TEST(WindowViews, ANoteTheLibraryCreatedStaysItsViewWhateverTheOrderOfItsList) {
  for (const bool create_recorded_first : {true, false}) {
    SCOPED_TRACE(create_recorded_first ? "the create's answer first" : "the list's answer first");
    WindowViews views;
    views.record_list(views.arrive("main"), 10);
    const auto create = views.arrive("main");
    const auto list = views.arrive("main");
    if (create_recorded_first) views.record(create, "new", {11, nullptr});
    // The list's call arrived after the create's but read the store as of 10, before the note got
    // 11. Were arrival alone to count, the list would drop the create's view and the library would
    // be behind on a note it had just made.
    views.record_list(list, 10);
    if (!create_recorded_first) views.record(create, "new", {11, nullptr});
    EXPECT_EQ(views.arrive("main").standing("new", 11), Standing::current);
    EXPECT_EQ(views.arrive("main").standing("new", 12), Standing::behind) << "written since";
  }
  WindowViews views;
  const auto create = views.arrive("main");
  const auto list = views.arrive("main");
  views.record(create, "new", {11, nullptr});
  // Here the list is as of 12, past the create's 11, so it covers the note. At stamp 12 the
  // create's own view alone would be behind.
  views.record_list(list, 12);
  EXPECT_EQ(views.arrive("main").standing("new", 12), Standing::current) << "control: the list read it";
  EXPECT_EQ(views.arrive("main").standing("new", 13), Standing::behind);
}

}  // namespace
}  // namespace vellumark::sync::versions
