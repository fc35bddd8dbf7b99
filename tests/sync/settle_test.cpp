/*
 * Checks how the service's reply to a queued change is judged, and how that judgement is written
 * to a store. The first tests need no store: small builders make a Reply, decide() takes it with
 * the step, the entry and the Facts, and describe() turns the Decision into a short text to
 * compare. The ApplySettlement tests put a note and its queued entry in a real database, hand
 * ready-made Settlements to apply_settlement(), and compare a one-line dump of three tables. The
 * two parts share the note builders, whose text matches what the request bodies send, so a test
 * changes just the field it is about.
 */
#include "sync/settle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "db/repository.h"
#include "support/case_name.h"

namespace vellumark::sync {
namespace {

// Carries the same title, content and colour as create_body(), and the content of update_body(),
// so a conflict holding this note unchanged means the change is already there. Version 7 lies well
// past the 3 the entries were made from.
api::ApiNote service_note(std::string id = "n", int32_t version = 7) {
  api::ApiNote note;
  note.id = std::move(id);
  note.note_type = "text";
  note.title = "Plan";
  note.content = "sent";
  note.color = "sand";
  note.version = version;
  return note;
}

// Takes the note by value and leaves its text and version alone, so a row using it differs from
// its neighbour by the deletion time and nothing else.
api::ApiNote deleted(api::ApiNote note) {
  note.deleted_at = "2026-02-03T00:00:00+00:00";
  return note;
}

// Differs from what the request bodies send in the content alone, which is enough to make a
// refusal count as another change.
api::ApiNote other_content(api::ApiNote note) {
  note.content = "theirs";
  return note;
}

// A Reply holds a note or an error; here the error stays empty, which is what makes it a success.
Reply answered(api::ApiNote note) { return Reply{std::move(note), std::nullopt}; }
// Neither a note nor an error: a success with nothing to report, as the answered removal of a note
// gives.
Reply done() { return Reply{}; }
// The fixed message lets a row tell an error passed on as it came ("the service's text") from one
// that decide() words itself, such as "The service answered with another note".
Reply refused_with(api::ApiErrorKind kind, std::optional<api::ApiNote> server = std::nullopt) {
  return Reply{std::nullopt, api::ApiError(kind, Error("the service's text"), std::move(server))};
}
Reply conflict(api::ApiNote server) { return refused_with(api::ApiErrorKind::conflict, std::move(server)); }
Reply not_found() { return refused_with(api::ApiErrorKind::not_found); }

api::ApiCreateNoteRequest create_body() { return {"n", "text", "Plan", "sent", "sand", std::nullopt}; }
// Sets the content and the version and leaves the other fields unset. The version, 3, is the one
// the change was made from, so it does not have to match the service's 7 for the change to count
// as present.
api::ApiUpdateNoteRequest update_body() {
  api::ApiUpdateNoteRequest body;
  body.content = "sent";
  body.version = 3;
  return body;
}

// The three flags default to false and are given by position at the end of a row: "false, true"
// sets flags_to_follow, and "false, false, true" sets stop_requested.
struct DecideCase {
  const char* name;
  Step step;
  Reply reply;
  std::string expected;
  bool gone_from_list = false;
  bool flags_to_follow = false;
  bool stop_requested = false;
  VELLUMARK_PRINT_AS_NAME(DecideCase)
};

// Looks at the next request first and reads the settlement only when there is none to send. Each
// text carries the versions that matter, so one string comparison covers the choice and its
// numbers: a delete marked at version 8 gives "send the delete marked 8", one found already marked
// gives "send the delete".
std::string describe(const Decision& decision) {
  switch (decision.next) {
    case Next::send_delete:
      return "send the delete" + (decision.marked ? " marked " + std::to_string(decision.marked->version) : "");
    case Next::create_again:
      return "create it again";
    case Next::flags_again:
      return "send the flags";
    case Next::again:
      // A decision that lacks its version prints as v-1 and fails the comparison instead of
      // reading an empty optional.
      return "send it again from v" + std::to_string(decision.again_from.value_or(-1));
    case Next::none:
      break;
  }
  const Settlement& s = decision.settlement;
  // Left empty when the settlement has no note, so a row expecting "accept own v1" also checks
  // that the service's note travels with the settlement.
  const std::string server = s.server ? " v" + std::to_string(s.server->version) : "";
  switch (s.kind) {
    case Settle::accept:
      return (s.own_change ? "accept own" : "accept seen") + server;
    case Settle::copy:
      return "copy" + server;
    case Settle::restore:
      return "restore" + server;
    case Settle::drop:
      return "drop";
    case Settle::retry:
      break;
  }
  // Reached by a retry, the one kind that does not return above. The transient and refused cases
  // read the error and so need one to be set; auth and stopped print without it.
  switch (s.failure) {
    case Failure::auth:
      return "retry auth";
    case Failure::stopped:
      return "stopped";
    case Failure::transient:
      return "retry transient: " + s.error->message();
    case Failure::refused:
      return "retry refused: " + s.error->message();
  }
  // A failure with no case above gets a text that no row expects, so its row fails.
  return "?";
}

// Neighbouring rows differ in one fact to show what tips the choice. An update not found is
// created again only if the note is also gone from the list; otherwise the answer is taken as
// passing and retried. A create not found is retried even with that flag set. A conflict holding
// the sent text settles a first create as accepted, yet the same conflict refuses a create_again,
// because the service had just said the note was not there.
const DecideCase kDecideCases[] = {
    // create
    {"CreateAnswered", Step::create, answered(service_note("n", 1)), "accept own v1"},
    {"CreateAnsweredUnderAnotherId", Step::create, answered(service_note("x", 1)),
     "retry refused: The service created the note under another id"},
    {"CreateConflictHoldingIt", Step::create, conflict(service_note()), "accept seen v7"},
    {"CreateConflictHoldingOtherText", Step::create, conflict(other_content(service_note())), "copy v7"},
    {"CreateConflictDeletedElsewhere", Step::create, conflict(deleted(service_note())), "copy v7"},
    {"CreateConflictAboutAnotherNote", Step::create, conflict(service_note("x")),
     "retry refused: The service answered with another note"},
    {"CreateNotFound", Step::create, not_found(), "retry transient: the service's text", true},
    // update
    {"UpdateAnswered", Step::update, answered(service_note("n", 4)), "accept own v4"},
    {"UpdateAnsweredAboutAnotherNote", Step::update, answered(service_note("x", 4)),
     "retry refused: The service answered with another note"},
    {"UpdateConflictHoldingIt", Step::update, conflict(service_note()), "accept seen v7"},
    {"UpdateConflictHoldingOtherText", Step::update, conflict(other_content(service_note())), "copy v7"},
    {"UpdateConflictDeletedElsewhere", Step::update, conflict(deleted(service_note())), "copy v7"},
    {"UpdateNotFoundAndNotListed", Step::update, not_found(), "create it again", true},
    {"UpdateNotFoundButListedOrNoList", Step::update, not_found(), "retry transient: the service's text"},
    {"CreatedAgain", Step::create_again, answered(service_note("n", 1)), "accept own v1"},
    {"CreatedAgainWithFlagsToFollow", Step::create_again, answered(service_note("n", 1)), "send the flags", false,
     true},
    {"CreatedAgainButThere", Step::create_again, conflict(service_note()),
     "retry refused: The service has the note it could not find"},
    {"FlagsAnswered", Step::flags_again, answered(service_note("n", 2)), "accept own v2"},
    // delete
    {"MarkAnswered", Step::delete_mark, answered(deleted(service_note("n", 8))), "send the delete marked 8"},
    {"MarkConflictAlreadyMarked", Step::delete_mark, conflict(deleted(service_note())), "send the delete"},
    {"MarkConflictNewerEdit", Step::delete_mark, conflict(service_note()), "restore v7"},
    {"MarkNotFoundAndNotListed", Step::delete_mark, not_found(), "drop", true},
    {"MarkNotFoundButListedOrNoList", Step::delete_mark, not_found(), "retry transient: the service's text"},
    {"DeleteAnswered", Step::delete_remove, done(), "drop"},
    {"DeleteNotFoundAndNotListed", Step::delete_remove, not_found(), "drop", true},
    {"DeleteNotFoundButListed", Step::delete_remove, not_found(), "retry transient: the service's text"},
    {"DeleteConflict", Step::delete_remove, conflict(service_note()), "retry refused: the service's text"},
    // any request
    {"NoUsableSignIn", Step::update, refused_with(api::ApiErrorKind::auth), "retry auth"},
    {"Unavailable", Step::create, refused_with(api::ApiErrorKind::transient), "retry transient: the service's text"},
    {"Refused", Step::update, refused_with(api::ApiErrorKind::refused), "retry refused: the service's text"},
    {"ConflictWithoutANote", Step::update, refused_with(api::ApiErrorKind::conflict),
     "retry refused: the service's text"},
    {"Stopped", Step::update, answered(service_note("n", 4)), "stopped", false, false, true},
};

class Decide : public testing::TestWithParam<DecideCase> {};

// The entry is the same for all rows, an update made from version 3, even where the step is a
// create or a delete, so the outcomes have to come from the step, the reply and the facts.
TEST_P(Decide, SettlesByTheAnswer) {
  const DecideCase& row = GetParam();
  db::PendingMutation entry{"e", "n", "update", "{}", 3, 0, std::nullopt, "", "", std::nullopt};
  Facts facts;
  // The sent body is given for create and update, where a conflict is compared with it; the other
  // steps run with it unset.
  if (row.step == Step::create) facts.sent = create_body();
  if (row.step == Step::update) facts.sent = update_body();
  facts.gone_from_list = row.gone_from_list;
  facts.flags_to_follow = row.flags_to_follow;
  facts.stop_requested = row.stop_requested;
  EXPECT_EQ(describe(decide(row.step, entry, row.reply, facts)), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Decide, testing::ValuesIn(kDecideCases), testing_support::CaseName());

// The service may keep a note's items in another order than they were sent: a refusal holding the
// sent items at their positions is this change already there, and only items at other positions
// are another change.
TEST(DecideItems, ARefusalIsComparedWithTheSentItemsByPosition) {
  // The last field is the position: Milk is sent at 0 and Eggs at 1.
  const api::ApiChecklistItem milk{"i1", "Milk", false, 0};
  const api::ApiChecklistItem eggs{"i2", "Eggs", true, 1};
  api::ApiUpdateNoteRequest body = update_body();
  body.checklist_items = std::vector{milk, eggs};
  Facts facts;
  facts.sent = body;
  const db::PendingMutation entry{"e", "n", "update", "{}", 3, 0, std::nullopt, "", "", std::nullopt};
  // The conflict's note keeps the sent content, so the items alone decide between "accept seen"
  // and "copy".
  const auto decided = [&](std::vector<api::ApiChecklistItem> held) {
    api::ApiNote server = service_note();
    server.checklist_items = std::move(held);
    return describe(decide(Step::update, entry, conflict(server), facts));
  };

  EXPECT_EQ(decided({eggs, milk}), "accept seen v7") << "the sent items, listed in another order";
  // The vector has the sent order here, but Milk now stands at 1 and Eggs at 0. A comparison that
  // left out the positions would take this for the sent change.
  EXPECT_EQ(decided({{"i1", "Milk", false, 1}, {"i2", "Eggs", true, 0}}), "copy v7") << "the items moved";
}

// A refusal whose note shows just what the window showed when it made the change (only changes that
// showed nothing came between, as another device's tick undone) sends the change once more from the
// refusing version; any other refusal settles as before. Sent again, it is settled as any answer.
TEST(DecideAgain, OnlyARefusalForTheVersionAloneSendsTheChangeAgain) {
  // Sets the flags and an empty item list as well as the text, so a service note that differs in
  // any one of these no longer shows what the window showed.
  api::ApiUpdateNoteRequest shown;
  shown.title = "Plan";
  shown.content = "before";
  shown.color = "sand";
  shown.pinned = false;
  shown.archived = false;
  shown.checklist_items = std::vector<api::ApiChecklistItem>{};
  // Version 9 with the window's own "before": the text did not move, so the refusal rests on the
  // version number alone.
  api::ApiNote showing = service_note("n", 9);
  showing.content = "before";
  const db::PendingMutation entry{"e", "n", "update", "{}", 3, 0, std::nullopt, "", "", std::nullopt};
  const auto decided = [&](Step step, const api::ApiNote& server, bool made_from_a_window) {
    Facts facts;
    if (step == Step::update) facts.sent = update_body();
    // Left unset, this stands both for a change no window made and for one already sent a second
    // time, which is what keeps the resending to one round.
    if (made_from_a_window) facts.made_from = shown;
    return describe(decide(step, entry, conflict(server), facts));
  };

  EXPECT_EQ(decided(Step::update, showing, true), "send it again from v9");
  EXPECT_EQ(decided(Step::delete_mark, showing, true), "send it again from v9");
  EXPECT_EQ(decided(Step::update, other_content(showing), true), "copy v9") << "another device's change";
  EXPECT_EQ(decided(Step::delete_mark, other_content(showing), true), "restore v9") << "another device's change";
  api::ApiNote pinned = showing;
  pinned.pinned = true;
  EXPECT_EQ(decided(Step::update, pinned, true), "copy v9") << "a flag is a change too";
  EXPECT_EQ(decided(Step::update, showing, false), "copy v9") << "made by no window, or sent again already";
  EXPECT_EQ(decided(Step::delete_mark, showing, false), "restore v9");
  EXPECT_EQ(decided(Step::delete_mark, deleted(showing), true), "send the delete") << "deleted is deleted";
  // This note differs from what the window showed, but its content equals the sent "sent", so the
  // change counts as present and nothing is sent again.
  api::ApiNote holding = showing;
  holding.content = "sent";
  EXPECT_EQ(decided(Step::update, holding, true), "accept seen v9") << "the change is there already";
}

// Applying a settlement to a real store.
class ApplySettlement : public db::DbTest {
 protected:
  // The note is at version 4, one save past the entry's 3, and its text "mine" differs from the
  // service's "sent", so a dump shows at once whether a settlement overwrote it.
  void SetUp() override {
    db::DbTest::SetUp();
    db::Note local = make_note("n");
    local.content = "mine";
    local.version = 4;
    local.sync_state = "pending";
    ASSERT_TRUE(db::upsert_note(db(), local).ok());
    queue(entry_);
  }
  // A failed ASSERT leaves this helper only; the test that called it goes on.
  void queue(const db::PendingMutation& entry) { ASSERT_TRUE(db::enqueue_mutation(db(), entry).ok()); }
  // Rows are sorted as text, so entries come first, then notes, then versions. IFNULL is needed
  // because joining a NULL makes the whole text NULL, and group_concat skips NULLs: a version row
  // without a pushed version would vanish from the dump.
  std::string dump() {
    return query_text(
        "SELECT group_concat(r, '|') FROM ("
        "SELECT 'note ' || id || ' ' || content || ' ' || version || ' ' || sync_state || ' stamp ' || write_stamp "
        "AS r FROM notes "
        "UNION ALL SELECT 'entry ' || id || ' ' || retry_count || ' ' || next_attempt_at FROM pending_mutations "
        "UNION ALL SELECT 'version ' || note_id || ' ' || server_version || ' ' || IFNULL(pushed_version, '-') "
        "FROM sync_versions ORDER BY 1)");
  }

  db::PendingMutation entry_{
      "e",         "n", "update", "{}", 3, 0, std::nullopt, "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00",
      std::nullopt};
};

// entry_ is still in memory but its row is gone, as when something else settled it during the
// request. Each kind of settlement must then return false and write nothing, the note and the
// version record included.
TEST_F(ApplySettlement, NothingHappensToAnEntrySettledMeanwhile) {
  ASSERT_TRUE(db::dequeue_mutation(db(), "e").ok());
  const std::string before = dump();
  for (const Settlement& settlement :
       {Settlement::accept(service_note(), true), Settlement::copy(other_content(service_note())),
        Settlement::restore(service_note()), Settlement::drop(),
        Settlement::retry(Failure::refused, Error("refused"))}) {
    auto applied = apply_settlement(db(), entry_, settlement);
    ASSERT_TRUE(applied.ok()) << applied.error().chain();
    EXPECT_FALSE(*applied);
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(ApplySettlement, AnAcceptedChangeWaitsForTheAnswerToTheNotesLaterChange) {
  queue({"later", "n", "update", "{}", 4, 0, std::nullopt, "2026-01-01T00:00:01+00:00", "2026-01-01T00:00:01+00:00",
         std::nullopt});
  // With "later" still queued, this takes away entry e and records service version 4 pushed from
  // 3, but leaves the note's text and pending state alone. Writing the service's text now would
  // undo the later change on screen.
  ASSERT_TRUE(*apply_settlement(db(), entry_, Settlement::accept(service_note("n", 4), true)));
  EXPECT_EQ(dump(), "entry later 0 2026-01-01T00:00:01+00:00|note n mine 4 pending stamp 0|version n 4 3");
  db::PendingMutation later{"later", "n", "update", "{}", 4, 0, std::nullopt, "", "", std::nullopt};
  ASSERT_TRUE(*apply_settlement(db(), later, Settlement::accept(service_note("n", 5), false)));
  EXPECT_EQ(dump(), "note n sent 5 synced stamp 1|version n 5 -")
      << "equal to the service's note only, so no change of this device is recorded; the window saw 'mine'";
}

TEST_F(ApplySettlement, AFinishedDeleteKeepsANoteMadeAgainUnderItsId) {
  // Gives the drop a version record to remove; without this row the dump could not show that it
  // goes while the note stays.
  ASSERT_TRUE(db::set_sync_version(db(), db::SyncVersion{"n", 4, 3, {}}).ok());
  ASSERT_TRUE(*apply_settlement(db(), entry_, Settlement::drop()));
  EXPECT_EQ(dump(), "note n mine 4 pending stamp 0") << "the record of the note's first life goes";
}

// The same settlement is applied twice. While a local note exists, it keeps its text and only the
// service's version 7 is recorded; once the note is removed, the service's note is written as
// synced.
TEST_F(ApplySettlement, ARestoredNoteDoesNotOverwriteANoteMadeAgain) {
  ASSERT_TRUE(*apply_settlement(db(), entry_, Settlement::restore(service_note())));
  EXPECT_EQ(dump(), "note n mine 4 pending stamp 0|version n 7 -");
  ASSERT_TRUE(db::remove_note(db(), "n").ok());
  // The first settlement used up entry e, so the second needs an entry of its own in the store.
  queue({"e2", "n", "delete", "{}", 4, 0, std::nullopt, "2026-01-01T00:00:02+00:00", "2026-01-01T00:00:02+00:00",
         std::nullopt});
  db::PendingMutation removal{"e2", "n", "delete", "{}", 4, 0, std::nullopt, "", "", std::nullopt};
  ASSERT_TRUE(*apply_settlement(db(), removal, Settlement::restore(service_note())));
  EXPECT_EQ(dump(), "note n sent 7 synced stamp 1|version n 7 -")
      << "gone here: the service's note comes back, and a window that still shows the note is behind";
}

TEST_F(ApplySettlement, TheFifthRefusalParksTheEntryAndShowsTheNoteInError) {
  for (int32_t attempts = 0; attempts < kParkAfterAttempts; ++attempts) {
    db::PendingMutation tried = entry_;
    // Each round passes the count the entry has reached, 0 to 4, and the last one takes it to 5,
    // where the next attempt time becomes "parked".
    tried.retry_count = attempts;
    ASSERT_TRUE(*apply_settlement(db(), tried, Settlement::retry(Failure::refused, Error("no"))));
  }
  // The sync state moves from pending to error while the stamp stays 0, so parking does not put
  // the windows showing this note behind.
  EXPECT_EQ(dump(), "entry e 5 parked|note n mine 4 error stamp 0");
}

// The result is false although the entry is still queued. Its retry count stays 0, so neither case
// brings it closer to being parked.
TEST_F(ApplySettlement, NoUsableSignInOrAStopLeavesTheEntryUntouched) {
  const std::string before = dump();
  EXPECT_FALSE(*apply_settlement(db(), entry_, Settlement::retry(Failure::auth, Error("No active authentication"))));
  EXPECT_FALSE(*apply_settlement(db(), entry_, Settlement::stopped()));
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace vellumark::sync
