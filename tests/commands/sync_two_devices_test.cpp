// Two devices signed in to one account sync through one fake notes service. Each case checks what
// the service, both stores and both outboxes hold afterwards, with the answers of the runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/sync_fixture.h"

namespace vellumark::commands {
namespace {

using fakes::Fault;
using fakes::FaultRule;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The argument of a create on a plain note. It holds no version: a created note counts as version
// 1, and the saves that land on it count up from there, so two saves end at 3.
json text_note(const std::string& id, const std::string& title = "Plan", const std::string& content = "base") {
  return {{"id", id}, {"type", "text"}, {"title", title}, {"content", content}, {"color", "yellow"}};
}

// The cases give each item the `position` of its place in the list, which lets them read items
// back by index.
json item(const std::string& id, const std::string& text, bool completed, int position) {
  return {{"id", id}, {"text", text}, {"completed", completed}, {"position", position}};
}

// The title is fixed, so the title of a copy can be foretold: "Shop" becomes "Shop (conflict
// copy)" in case C. `items` has to be a JSON array already.
json checklist(const std::string& id, json items) {
  return {{"id", id},       {"type", "checklist"}, {"title", "Shop"},
          {"content", ""}, {"color", "green"},    {"checklistItems", std::move(items)}};
}

// create, update and remove change only the device's own store and queue; nothing reaches the
// service before a run. The first three arguments of `counts` are notes pulled, notes pushed and
// conflicts. Pulled counts the notes in the service's list, changed or not, so a run with nothing
// new still reports them.
class TwoDevices : public SyncTest {
 protected:
  // `ids` created on A and known to both devices.
  void share(std::initializer_list<const char*> ids) {
    // Call this first in a case: the pull count of B equals the number of `ids` only while the
    // service holds no other note. Each note ends up at version 1 on both devices, the version
    // later saves build on.
    for (const char* id : ids) create(a_, text_note(id));
    EXPECT_EQ(synced(a_).notes_pushed, ids.size());
    EXPECT_EQ(synced(b_).notes_pulled, ids.size());
    // From here on `requests()` shows only what the case itself causes.
    service_.clear_journal();
  }
  // Counts from the last `clear_journal()`. The list is kept in a local so that both iterators
  // belong to the same sequence.
  size_t count_of(const std::string& line) {
    auto lines = requests();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(TwoDevices, A_CreateOnAReachesB) {
  create(a_, checklist("n1", json::array({item("i1", "milk", false, 0), item("i2", "eggs", true, 1)})));
  EXPECT_EQ(pending_count(a_), 1);
  EXPECT_FALSE(last_sync_at(a_));

  // The list is read before the push, when the service is still empty: 0 pulled, 1 pushed. A's own
  // note shows up among the pulled ones from its next run on.
  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  EXPECT_TRUE(last_sync_at(a_));
  EXPECT_EQ(synced(b_), counts(1, 0, 0));
  EXPECT_TRUE(last_sync_at(b_));

  ASSERT_EQ(service_notes().size(), 1u);
  EXPECT_EQ(service_notes()[0].version, 1);
  EXPECT_EQ(service_notes()[0].checklist_items.size(), 2u);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, B_TwoTicksFromOneVersionMakeNoCopy) {
  create(a_, checklist("n1", json::array({item("i1", "milk", false, 0), item("i2", "eggs", false, 1)})));
  synced(a_);
  synced(b_);
  // The window has not seen the first save's answer, so both saves carry version 1.
  update(a_, {{"id", "n1"}, {"version", 1},
              {"checklistItems", json::array({item("i1", "milk", true, 0), item("i2", "eggs", false, 1)})}});
  update(a_, {{"id", "n1"}, {"version", 1},
              {"checklistItems", json::array({item("i1", "milk", true, 0), item("i2", "eggs", true, 1)})}});

  // The create made version 1, the first tick makes 2 and the second 3. Sent with the 1 it was
  // saved from, the second tick would look like an edit from an older version and end in a copy.
  EXPECT_EQ(synced(a_), counts(1, 2, 0)) << "the second tick follows the first in the same run";
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_EQ(synced(b_), counts(1, 0, 0));

  ASSERT_EQ(service_notes().size(), 1u);
  EXPECT_EQ(service_notes()[0].version, 3);
  EXPECT_TRUE(service_notes()[0].checklist_items[0].completed);
  EXPECT_TRUE(service_notes()[0].checklist_items[1].completed);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, C_BothEditFromOneVersionTheLaterGetsACopy) {
  create(a_, checklist("n1", json::array({item("i1", "milk", false, 0)})));
  synced(a_);
  synced(b_);
  update(a_, {{"id", "n1"}, {"version", 1}, {"checklistItems", json::array({item("i1", "oat milk", false, 0)})}});
  // A syncs first, so by the time B's save goes out the service holds version 2 and this one still
  // builds on 1. It differs from A's in content and items, which shows below that the whole edit
  // moves into the copy.
  update(b_, {{"id", "n1"},
              {"version", 1},
              {"content", "from B"},
              {"checklistItems", json::array({item("i1", "milk", true, 0), item("i9", "bread", false, 1)})}});

  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  // The 1 pulled is n1 with A's text, the conflict is B's save, and the 1 pushed is the create of
  // the copy.
  EXPECT_EQ(synced(b_), counts(1, 1, 1)) << "the copy's create goes out in the same run";
  // B now holds A's note, and its own edit in a copy.
  EXPECT_EQ(note(b_, "n1")->checklist_items[0].text, "oat milk");
  EXPECT_THAT(outbox(b_), IsEmpty());
  EXPECT_EQ(synced(a_), counts(2, 0, 0));

  std::vector<api::ApiNote> remote = service_notes();
  ASSERT_EQ(remote.size(), 2u);
  // The copy's id is not known beforehand and the order of the list is not relied on, so the copy
  // is whichever note is not n1.
  const api::ApiNote& copy = remote[0].id == "n1" ? remote[1] : remote[0];
  const api::ApiNote& original = remote[0].id == "n1" ? remote[0] : remote[1];
  EXPECT_EQ(original.checklist_items.size(), 1u);
  EXPECT_EQ(original.checklist_items[0].text, "oat milk");
  EXPECT_EQ(copy.title, "Shop (conflict copy)");
  EXPECT_EQ(copy.content, "from B");
  ASSERT_EQ(copy.checklist_items.size(), 2u);
  EXPECT_EQ(copy.checklist_items[0].text, "milk");
  EXPECT_TRUE(copy.checklist_items[0].completed);
  EXPECT_EQ(copy.checklist_items[1].text, "bread");
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, D_SaveFromAVersionOlderThanAPulledEditGetsACopy) {
  share({"n1"});
  load(a_, "n1");  // A's window opens on version 1
  update(b_, {{"id", "n1"}, {"version", 1}, {"content", "B's edit"}});
  synced(b_);
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_EQ(note(a_, "n1")->content, "B's edit");

  // A window on A still showing version 1 saves: its text goes into a copy at once.
  const json answer = update(a_, {{"id", "n1"}, {"version", 1}, {"content", "stale window"}});
  EXPECT_EQ(answer["content"], "B's edit") << "the answer is the note as it stands";
  EXPECT_EQ(answer["version"], 2);
  // No conflict is counted here: the copy was made when the window saved, not during the run. The
  // 1 pushed is the copy's create.
  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  synced(b_);

  std::vector<api::ApiNote> remote = service_notes();
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(service_.find("n1")->content, "B's edit");
  const api::ApiNote& copy = remote[0].id == "n1" ? remote[1] : remote[0];
  EXPECT_EQ(copy.content, "stale window");
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, E_LostAnswersMakeNoCopyAndTheLaterEditLands) {
  create(a_, text_note("n1"));
  update(a_, {{"id", "n1"}, {"version", 1}, {"content", "second"}});
  // The service carries out the create and then drops the connection, so A cannot tell whether the
  // note exists.
  service_.add_fault({"POST", "/v1/notes", Fault::apply_then_close()});

  EXPECT_EQ(synced(a_), counts(0, 0, 0));
  // The number that ends an outbox line is the attempts made. The update stays at 0 because it
  // waits for the create of the same note.
  EXPECT_THAT(outbox(a_), ElementsAre("create n1 1", "update n1 0"));
  EXPECT_EQ(last_error(a_, "n1"), "Failed to send POST request");
  // A failed entry has to wait before its next attempt; this ends the wait without the test having
  // to sleep.
  make_due(a_);
  EXPECT_EQ(synced(a_), counts(1, 2, 0)) << "the create was already there";
  EXPECT_EQ(service_.find("n1")->content, "second");

  // Now a lost answer to an update, with two later saves of the window queued.
  update(a_, {{"id", "n1"}, {"version", 2}, {"content", "third"}});
  // The first save carries 2, the second the 3 that the first one leads to. The order matters:
  // "fourth" may go out only once "third" is known to have landed.
  update(a_, {{"id", "n1"}, {"version", 3}, {"content", "fourth"}});
  service_.add_fault({"PATCH", "/v1/notes/n1", Fault::apply_then_close()});
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_EQ(last_error(a_, "n1"), "Failed to send PATCH request");
  make_due(a_);
  // The list now shows version 3 with "third", A's own edit. It must count as settled and not as
  // someone else's change, or "fourth" would go into a copy.
  EXPECT_EQ(synced(a_), counts(1, 2, 0));
  synced(b_);

  ASSERT_EQ(service_notes().size(), 1u) << "no copy";
  EXPECT_EQ(service_.find("n1")->content, "fourth");
  // 1 for the create, then "second", "third" and "fourth" make 4. A higher number would mean that
  // a change with a lost answer was applied twice.
  EXPECT_EQ(service_.find("n1")->version, 4);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, F_DeleteBeatenByANewerEditBringsTheNoteBack) {
  share({"n1", "n2"});
  update(b_, {{"id", "n1"}, {"version", 1}, {"content", "B kept writing"}});
  synced(b_);
  remove(a_, "n1");
  remove(a_, "n2");

  // A deletes from version 1 while the service has n1 at 2, so that delete is the conflict. The
  // delete of n2 is the 1 pushed, and both notes were still in the list when it was read.
  EXPECT_EQ(synced(a_), counts(2, 1, 1));
  ASSERT_TRUE(note(a_, "n1").has_value()) << "the newer edit came back";
  EXPECT_EQ(note(a_, "n1")->content, "B kept writing");
  EXPECT_FALSE(note(a_, "n2").has_value());
  // The delete has to be given up before this request, since a removed note would take B's text
  // with it.
  EXPECT_EQ(count_of("DELETE /v1/notes/n1"), 0u);

  EXPECT_EQ(synced(b_), counts(1, 0, 0));
  EXPECT_FALSE(note(b_, "n2").has_value()) << "the plain delete reached B";
  EXPECT_FALSE(service_.find("n2").has_value());
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, G_DeleteOnBRemovesOnAOrIsUndoneByAnEditOnA) {
  share({"n1", "n2"});
  update(a_, {{"id", "n2"}, {"version", 1}, {"content", "A's edit"}});
  remove(b_, "n1");
  remove(b_, "n2");
  // The list is read before the deletes go out, so B still pulls both notes in the run that
  // removes them.
  EXPECT_EQ(synced(b_), counts(2, 2, 0));
  EXPECT_THAT(service_notes(), IsEmpty());

  // The list is empty now. n1 has nothing queued on A and is dropped for being absent; n2 has an
  // unsent edit, so it is created again and counts as the 1 pushed.
  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  EXPECT_FALSE(note(a_, "n1").has_value());
  ASSERT_TRUE(service_.find("n2").has_value()) << "A's edit created it again";
  EXPECT_EQ(service_.find("n2")->content, "A's edit");
  EXPECT_EQ(synced(b_), counts(1, 0, 0));
  EXPECT_EQ(note(b_, "n2")->content, "A's edit");
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, H_DeleteWhoseDeleteRequestFailedNeverReappears) {
  share({"n1"});
  remove(a_, "n1");
  // A delete takes two requests: a PATCH that marks the note as deleted, then the DELETE that
  // removes it. Only the second one fails here.
  service_.add_fault({"DELETE", "/v1/notes/n1", Fault::answer(500, "down")});

  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_TRUE(service_.find("n1")->deleted_at.has_value()) << "marked, not removed";
  EXPECT_THAT(outbox(a_), ElementsAre("delete n1 1"));
  EXPECT_EQ(last_error(a_, "n1"), "DELETE request failed (500 Internal Server Error): down");
  // The entry is not due yet, so nothing is sent. The 1 pulled is the marked note, which is still
  // in the list and must not return to A's store while the delete waits.
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_FALSE(note(a_, "n1").has_value());

  make_due(a_);
  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  EXPECT_FALSE(note(a_, "n1").has_value());
  EXPECT_FALSE(service_.find("n1").has_value());
  // B learns of the delete from the empty list alone. A note that is dropped this way does not
  // count as pulled.
  EXPECT_EQ(synced(b_), counts(0, 0, 0));
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, I_SoftDeletedElsewhereLeavesAndARestoreReturns) {
  share({"n1"});
  service_.soft_delete("n1");
  // A soft-deleted note stays in the list and counts as pulled, yet it leaves the device's store.
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_FALSE(note(a_, "n1").has_value());
  expect_mirrors(a_);

  service_.edit("n1", [](api::ApiNote& note) { note.deleted_at.reset(); });
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  ASSERT_TRUE(note(a_, "n1").has_value());
  // Version 1 from the create, 2 after the soft delete, 3 after the restore.
  EXPECT_EQ(note(a_, "n1")->version, 3);
  synced(b_);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, J_AFailedCreateHoldsBackItsUpdateOnly) {
  create(a_, text_note("n1"));
  update(a_, {{"id", "n1"}, {"version", 1}, {"content", "later"}});
  create(a_, text_note("n2"));
  // Without a count the rule applies to one request: the create of n1 gets the 503 and that of n2
  // goes through.
  service_.add_fault({"POST", "/v1/notes", Fault::answer(503, "busy")});

  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  EXPECT_THAT(outbox(a_), ElementsAre("create n1 1", "update n1 0"));
  EXPECT_EQ(last_error(a_, "n1"), "API request failed (503 Service Unavailable): busy");
  // Entries are counted, not notes: the create and the update of n1 make 2.
  EXPECT_EQ(pending_count(a_), 2);
  service_.clear_journal();
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_THAT(requests(), ElementsAre("GET /v1/notes")) << "nothing of n1 is due";

  make_due(a_);
  // The 1 pulled is n2. The 2 pushed are the create of n1 and then its update, in that order
  // within one run.
  EXPECT_EQ(synced(a_), counts(1, 2, 0));
  EXPECT_EQ(synced(a_), counts(2, 0, 0));
  synced(b_);
  EXPECT_EQ(service_.find("n1")->content, "later");
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, K_ARefusedUpdateIsParkedAtItsFifthAttempt) {
  share({"n1"});
  update(a_, {{"id", "n1"}, {"version", 1}, {"content", "refused"}});
  service_.add_fault({"PATCH", "/v1/notes/n1", Fault::answer(422, "no"), FaultRule::kForever});

  // Each round spends one attempt, because `make_due` lifts the wait that the previous failure
  // set.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    make_due(a_);
    EXPECT_EQ(synced(a_), counts(1, 0, 0));
    EXPECT_THAT(outbox(a_), ElementsAre("update n1 " + std::to_string(attempt)));
  }
  EXPECT_EQ(note(a_, "n1")->sync_state, "pending");
  make_due(a_);
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  // The fifth refusal parks the entry instead of dropping it, and the note turns from "pending" to
  // "error".
  EXPECT_THAT(outbox(a_), ElementsAre("update n1 5 parked"));
  EXPECT_EQ(last_error(a_, "n1"), "API request failed (422 Unprocessable Content): no");
  EXPECT_EQ(note(a_, "n1")->sync_state, "error");
  EXPECT_EQ(note(a_, "n1")->content, "refused") << "its content is kept";
  EXPECT_EQ(pending_count(a_), 1) << "still counted";

  // A later edit waits behind it.
  update(a_, {{"id", "n1"}, {"version", 2}, {"content", "and more"}});
  // Lifts waits only: a parked entry stays parked, so the run below sends nothing but the list
  // request.
  make_due(a_);
  service_.clear_journal();
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_THAT(requests(), ElementsAre("GET /v1/notes"));
  EXPECT_EQ(pending_count(a_), 2);
  EXPECT_EQ(service_.find("n1")->content, "base");
  EXPECT_EQ(note(b_, "n1")->content, "base");
}

TEST_F(TwoDevices, L_WithoutAUsableSignInNothingIsCharged) {
  create(a_, text_note("n1"));
  create(a_, text_note("n2"));
  create(a_, text_note("n3"));
  // The last two numbers mean one refusal after letting one request pass: n1 is created and n2
  // gets the 401.
  service_.add_fault({"POST", "/v1/notes", Fault::answer(401), 1, 1});

  EXPECT_EQ(synced(a_), counts(0, 1, 0, {"Push failed: Unauthorized - authentication required"}))
      << "the create settled before the refusal counts";
  // The run stops at the 401. The rule is used up by then, so n3 would have gone through had it
  // been sent. Neither entry is charged an attempt, as the refusal says nothing about the notes.
  EXPECT_THAT(outbox(a_), ElementsAre("create n2 0", "create n3 0"));
  const std::optional<std::string> synced_at = last_sync_at(a_);
  EXPECT_TRUE(synced_at) << "the pull went through";

  sign_out(a_);
  EXPECT_EQ(synced(a_), counts(0, 0, 0, {"Pull failed: No active authentication",
                                         "Push failed: No active authentication"}));
  EXPECT_THAT(outbox(a_), ElementsAre("create n2 0", "create n3 0"));
  // Only a pull that went through moves this time, and the one without a sign-in did not.
  EXPECT_EQ(last_sync_at(a_), synced_at);
  EXPECT_EQ(pending_count(a_), 2);

  sign_in(a_, "one");
  // No `make_due` is needed: entries that were not charged have no wait to sit out.
  EXPECT_EQ(synced(a_), counts(1, 2, 0)) << "due at once after signing in";
  synced(b_);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, M_AServerErrorMentioningAConflictIsRetried) {
  share({"n1"});
  update(a_, {{"id", "n1"}, {"version", 1}, {"content", "mine"}});
  // The text reads like a conflict but the status is 500. The status has to decide, or a passing
  // server failure would leave a copy behind.
  service_.add_fault({"PATCH", "/v1/notes/n1", Fault::answer(500, "Version conflict: upstream")});

  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_THAT(outbox(a_), ElementsAre("update n1 1"));
  EXPECT_THAT(last_error(a_, "n1"), HasSubstr("Version conflict"));
  make_due(a_);
  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  synced(b_);
  ASSERT_EQ(service_notes().size(), 1u) << "no copy";
  EXPECT_EQ(service_.find("n1")->content, "mine");
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, N_AnotherAccountWaitsForTheChangesOfTheFirst) {
  share({"n1"});
  create(a_, text_note("n2"));
  sign_in(a_, "two");
  // The run is refused as a whole before any request. Going on would send n2, written under the
  // first account, to the second.
  EXPECT_EQ(sync(a_).error, std::string(kOtherAccountWaiting));
  EXPECT_THAT(requests(), IsEmpty()) << "nothing was sent";
  EXPECT_EQ(pending_count(a_), 0) << "the change waits for one, not for two";

  sign_in(a_, "one");
  // Back under the first account the waiting create goes out as usual, which leaves the queue
  // empty for the switch below.
  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  EXPECT_EQ(metadata(a_, sync::kSyncAccount), key("one"));

  // The second account's notes, with nothing left to send for the first.
  ASSERT_TRUE(service_.remove("n1"));
  ASSERT_TRUE(service_.remove("n2"));
  service_.seed(fakes::NotesService::make_note("t1", "Theirs"));
  sign_in(a_, "two");
  // With nothing queued the switch is allowed, and the stored account key changes along with it.
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_EQ(metadata(a_, sync::kSyncAccount), key("two"));
  expect_mirrors(a_);
}

TEST_F(TwoDevices, O_AMalformedListStillPushesAndRemovesNothing) {
  share({"n1", "n2"});
  const std::optional<std::string> synced_at = last_sync_at(a_);
  ASSERT_TRUE(service_.remove("n1"));
  create(a_, text_note("n3"));
  // Valid JSON, but the entry lacks the other fields of a note. Taken as a list it would name only
  // n2, and n1 would be dropped as absent.
  service_.serve_list_body(R"([{"id":"n2"}])");

  SyncAnswer answer = sync(a_);
  ASSERT_TRUE(answer.result) << answer.error;
  EXPECT_EQ(answer.result->notes_pushed, 1u);
  ASSERT_EQ(answer.result->errors.size(), 1u);
  EXPECT_EQ(answer.result->errors[0], "Pull failed: Failed to parse response JSON");
  EXPECT_TRUE(note(a_, "n1").has_value()) << "nothing is removed after a failed pull";
  // The push went through, but the time stays as it was because the pull failed.
  EXPECT_EQ(last_sync_at(a_), synced_at);
  EXPECT_TRUE(service_.find("n3").has_value());

  service_.serve_list_body(std::nullopt);
  synced(a_);
  synced(b_);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, P_ElevenDueEntriesTakeTwoRuns) {
  // Ids run from n100 to n110. Equal length keeps their text order the same as the order of
  // creation, so n110 is last either way.
  for (int i = 0; i < 11; ++i) create(a_, text_note("n" + std::to_string(100 + i)));
  EXPECT_EQ(synced(a_), counts(0, 10, 0));
  EXPECT_THAT(outbox(a_), ElementsAre("create n110 0"));
  EXPECT_FALSE(service_.find("n110").has_value());
  // A run sends at most ten entries. The one left over was never tried, so it is due without
  // `make_due`.
  EXPECT_EQ(synced(a_), counts(10, 1, 0));
  synced(b_);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, Q_ACreateAnsweredUnderAnotherIdIsRefused) {
  create(a_, text_note("n1"));
  // The service answers 201 without storing anything, and its answer describes the note "other".
  service_.add_fault(
      {"POST", "/v1/notes", Fault::answer(201, fakes::NotesService::note_json(fakes::NotesService::make_note("other")),
                                          "application/json")});

  EXPECT_EQ(synced(a_), counts(0, 0, 0));
  EXPECT_THAT(outbox(a_), ElementsAre("create n1 1"));
  EXPECT_EQ(last_error(a_, "n1"), "The service created the note under another id");
  EXPECT_FALSE(note(a_, "other").has_value());
  EXPECT_EQ(note(a_, "n1")->sync_state, "pending");

  make_due(a_);
  // 0 pulled shows that the first attempt left nothing at the service, so the create has to be
  // sent again.
  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  synced(b_);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

TEST_F(TwoDevices, R_AStrayNotFoundForANoteTheServiceHasLosesNoFlag) {
  share({"n1"});
  update(a_, {{"id", "n1"}, {"version", 1}, {"pinned", true}});
  service_.add_fault({"PATCH", "/v1/notes/n1", Fault::answer(404, R"({"error":"Note not found"})", "application/json")});

  // The list just read has the note: the 404 is not the note's, and the update is tried again.
  EXPECT_EQ(synced(a_), counts(1, 0, 0));
  EXPECT_THAT(outbox(a_), ElementsAre("update n1 1"));
  EXPECT_EQ(last_error(a_, "n1"), R"(API request failed (404 Not Found): {"error":"Note not found"})");
  // In case G the note is missing from the list and is created again. Here it is listed, so a
  // create would be wrong.
  EXPECT_THAT(requests(), ::testing::Not(::testing::Contains("POST /v1/notes")));
  EXPECT_TRUE(note(a_, "n1")->pinned);
  make_due(a_);
  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  EXPECT_TRUE(service_.find("n1")->pinned);
  synced(b_);
  expect_mirrors(a_);
  expect_mirrors(b_);
}

// An answer that names another note than the one the entry is about, after an entry of n1 (or of
// the new n3) queued before an edit of n2.
struct OtherNoteRow {
  const char* name;
  const char* change;  // what A did to the note the request is about
  // The request that gets the false answer. For a delete this is the PATCH that marks the note,
  // which comes before the DELETE.
  const char* method;
  int status;
};

// GoogleTest finds this through the type's namespace and prints the row's name in failures;
// without it the row would appear as raw bytes.
void PrintTo(const OtherNoteRow& row, std::ostream* out) { *out << row.name; }

class AnswerAboutAnotherNote : public TwoDevices, public ::testing::WithParamInterface<OtherNoteRow> {};

TEST_P(AnswerAboutAnotherNote, IsRefusedAndTouchesNeitherNote) {
  const OtherNoteRow& row = GetParam();
  share({"n1", "n2"});
  // A `std::string`, so that the comparisons below look at the text and not at pointers.
  const std::string change = row.change;
  std::string entry = "update n1";
  if (change == "update") update(a_, {{"id", "n1"}, {"version", 1}, {"content", "mine"}});
  if (change == "delete") {
    remove(a_, "n1");
    entry = "delete n1";
  }
  if (change == "create") {
    create(a_, text_note("n3"));
    entry = "create n3";
  }
  // Gone from the service, the pinned note is created again and its flags follow in a PATCH.
  if (change == "recreate") {
    update(a_, {{"id", "n1"}, {"version", 1}, {"pinned", true}});
    ASSERT_TRUE(service_.remove("n1"));
  }
  update(a_, {{"id", "n2"}, {"version", 1}, {"content", "n2 here"}});
  // Starts from the real n2 and changes content and version, so that taking the answer over for
  // either note would show.
  api::ApiNote other = *service_.find("n2");
  other.content = "not ours";
  other.version = 7;
  const std::string body = row.status == 409 ? fakes::NotesService::conflict_json("Version conflict", other)
                                             : fakes::NotesService::note_json(other);
  // A recreated note needs two PATCH requests: the first passes and finds no note, and the one
  // with the flags after the create gets the false answer. That is why only this row lets one
  // request pass.
  service_.add_fault({row.method, std::string(row.method) == "POST" ? "/v1/notes" : "/v1/notes/n1",
                      Fault::answer(row.status, body, "application/json"), 1, change == "recreate" ? 1 : 0});

  // The 1 pushed is n2's own edit, which the failed entry before it must not hold back. In the
  // recreate row n1 is gone from the list, so only n2 is pulled.
  EXPECT_EQ(synced(a_), counts(change == "recreate" ? 1 : 2, 1, 0));
  EXPECT_THAT(outbox(a_), ElementsAre(entry + " 1"));
  // The last two characters of the entry are the note's id: "create n3" gives "n3". This holds as
  // long as the ids have two characters.
  EXPECT_EQ(last_error(a_, entry.substr(entry.size() - 2)), "The service answered with another note");
  EXPECT_EQ(note(a_, "n2")->content, "n2 here");

  make_due(a_);
  EXPECT_EQ(synced(a_).conflicts, 0u);
  synced(a_);
  synced(b_);
  EXPECT_EQ(service_.find("n2")->content, "n2 here");
  if (change == "update") {
    EXPECT_EQ(service_.find("n1")->content, "mine");
  }
  if (change == "recreate") {
    EXPECT_TRUE(service_.find("n1")->pinned);
  }
  // A delete leaves n2 alone, a create adds n3 to the two shared notes, and the other rows end
  // with the same two.
  EXPECT_EQ(service_notes().size(), change == "delete" ? 1u : change == "create" ? 3u : 2u) << "no copy";
  expect_mirrors(a_);
  expect_mirrors(b_);
}

INSTANTIATE_TEST_SUITE_P(Rows, AnswerAboutAnotherNote,
                         ::testing::Values(OtherNoteRow{"UpdateAccepted", "update", "PATCH", 200},
                                           OtherNoteRow{"UpdateConflict", "update", "PATCH", 409},
                                           OtherNoteRow{"DeleteConflict", "delete", "PATCH", 409},
                                           OtherNoteRow{"CreateConflict", "create", "POST", 409},
                                           OtherNoteRow{"RecreatedFlagsAccepted", "recreate", "PATCH", 200}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vellumark::commands
