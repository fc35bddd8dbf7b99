// A sync run sends only as the user who was signed in when it began. Each case holds one request of
// a run at the service, changes who is signed in on the device meanwhile, lets the request go and
// checks what the service received and what the device still holds; then the first user signs in
// again and sends what waited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "commands/auth.h"
#include "commands/sync_fixture.h"
#include "support/case_name.h"

namespace vellumark::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kWait = 10s;

json text_note(const std::string& id) {
  return {{"id", id}, {"type", "text"}, {"title", "Plan"}, {"content", "base"}, {"color", "yellow"}};
}

// Holds the first request of `method` at the service until released; every other request is served
// as usual. Released at the latest when it goes.
class HeldRequest {
 public:
  HeldRequest(fakes::NotesService& service, std::string method) {
    service.set_fault_picker([state = state_, method](const fakes::RecordedRequest& request) {
      if (request.method == method && !state->taken.exchange(true)) {
        state->arrived.set_value();
        state->go.wait();
      }
      return std::optional<fakes::Fault>();
    });
  }
  ~HeldRequest() { release(); }

  // Whether the request is being held; releases it when it did not arrive in time.
  bool arrived() {
    if (state_->arrived_future.wait_for(kWait) == std::future_status::ready) return true;
    release();
    return false;
  }
  void release() {
    if (!state_->released.exchange(true)) state_->let_go.set_value();
  }

 private:
  struct State {
    std::atomic<bool> taken{false};
    std::promise<void> arrived;
    std::future<void> arrived_future = arrived.get_future();
    std::atomic<bool> released{false};
    std::promise<void> let_go;
    std::shared_future<void> go = let_go.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What happens on the device while a request of its run is held.
enum class Change {
  another_user_signs_in,
  sign_out_then_another_user_signs_in,
  sign_out,
  same_user_signs_in_again,
  same_user_refreshes,
};

struct AccountChange {
  const char* name;
  const char* held;  // the method of the run's first request of that kind, held meanwhile
  Change change;
  VELLUMARK_PRINT_AS_NAME(AccountChange)
};

const AccountChange kChanges[] = {
    {"AnotherUserSignsInDuringTheList", "GET", Change::another_user_signs_in},
    {"AnotherUserSignsInDuringTheFirstCreate", "POST", Change::another_user_signs_in},
    {"SignOutThenAnotherUserSignsIn", "POST", Change::sign_out_then_another_user_signs_in},
    {"SignOut", "GET", Change::sign_out},
    {"SameUserSignsInAgain", "GET", Change::same_user_signs_in_again},
    {"SameUserRefreshes", "POST", Change::same_user_refreshes},
};

// Switches of account on device A, and each account's notes at the service: one's under the fake's
// own token, two's under kTwoToken.
class AccountSwitches : public SyncTest {
 protected:
  const std::string kOneToken{fakes::NotesService::kToken};
  const std::string kTwoToken{"access-two"};

  void SetUp() override {
    SyncTest::SetUp();
    service_.add_account(kTwoToken);
  }

  // A sign-in completing on the device's sign-in service, as the user `name` with the access token
  // `access`.
  void complete_sign_in(const std::string& name, const std::string& access) {
    key(name);  // its keyring entry goes at the end
    endpoint_.answer(fakes::TokenEndpoint::tokens(access, "refresh-" + name, claims(name)));
    Result<auth::UserIdentity> identity = a_.auth->exchange_code("code", "verifier", *a_.db);
    ASSERT_TRUE(identity.ok()) << identity.error().chain();
  }
  void sign_out_now() { ASSERT_TRUE(commands::sign_out(*a_.db, *a_.auth).ok()); }
  // The Authorization header of every request the service received.
  std::vector<std::string> bearers() {
    std::vector<std::string> seen;
    for (const fakes::RecordedRequest& request : service_.journal()) {
      seen.push_back(request.header("Authorization").value_or("none"));
    }
    return seen;
  }
  // The ids of the notes the account reached with `token` holds.
  std::vector<std::string> held_by(const std::string& token) {
    std::vector<std::string> ids;
    for (const api::ApiNote& held : service_.account_notes(token)) ids.push_back(held.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

class AccountChanges : public AccountSwitches, public ::testing::WithParamInterface<AccountChange> {
 protected:
  void apply(Change change) {
    switch (change) {
      case Change::another_user_signs_in:
        complete_sign_in("two", kTwoToken);
        break;
      case Change::sign_out_then_another_user_signs_in:
        sign_out_now();
        complete_sign_in("two", kTwoToken);
        break;
      case Change::sign_out:
        sign_out_now();
        break;
      case Change::same_user_signs_in_again:
        sign_out_now();
        complete_sign_in("one", kOneToken);
        break;
      case Change::same_user_refreshes:
        endpoint_.answer(fakes::TokenEndpoint::tokens(kOneToken, "refresh-one-2", nullptr));
        ASSERT_TRUE(a_.auth->refresh_access_token(*a_.db, key("one")).ok());
        break;
    }
  }
  static bool run_goes_on(Change change) {
    return change == Change::same_user_signs_in_again || change == Change::same_user_refreshes;
  }
  static bool another_user_signed_in(Change change) {
    return change == Change::another_user_signs_in || change == Change::sign_out_then_another_user_signs_in;
  }
};

TEST_P(AccountChanges, ARunSendsOnlyAsTheUserItBeganAs) {
  const AccountChange& row = GetParam();
  service_.seed(fakes::NotesService::make_note("s1", "The first user's"));
  create(a_, text_note("n1"));
  create(a_, text_note("n2"));

  std::future<SyncAnswer> running;
  {
    HeldRequest held(service_, row.held);
    running = std::async(std::launch::async, [this] { return sync(a_); });
    ASSERT_TRUE(held.arrived());
    apply(row.change);
  }
  ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
  SyncAnswer answer = running.get();
  ASSERT_TRUE(answer.result) << answer.error;

  EXPECT_THAT(bearers(), Each("Bearer " + kOneToken)) << "nothing went out under another user";
  EXPECT_TRUE(note(a_, "s1").has_value()) << "the list read for the first user is written";
  EXPECT_EQ(metadata(a_, sync::kSyncAccount), key("one"));
  if (run_goes_on(row.change)) {
    EXPECT_EQ(*answer.result, counts(1, 2, 0));
    EXPECT_THAT(outbox(a_), IsEmpty());
  } else {
    // The create sent before the switch was settled, and is counted.
    const uint64_t settled = std::string(row.held) == "POST" ? 1 : 0;
    EXPECT_EQ(*answer.result, counts(1, settled, 0, {"Push failed: No active authentication"}));
    if (std::string(row.held) == "GET") {
      EXPECT_THAT(requests(), ElementsAre("GET /v1/notes"));
      EXPECT_THAT(outbox(a_), ElementsAre("create n1 0", "create n2 0")) << "queued, and not charged";
    } else {
      EXPECT_THAT(requests(), ElementsAre("GET /v1/notes", "POST /v1/notes")) << "the held create was sent before";
      EXPECT_THAT(outbox(a_), ElementsAre("create n2 0")) << "queued, and not charged";
      EXPECT_TRUE(service_.find("n1").has_value());
    }
    EXPECT_FALSE(service_.find("n2").has_value());
  }

  if (another_user_signed_in(row.change)) {
    service_.clear_journal();
    EXPECT_EQ(sync(a_).error, std::string(kOtherAccountWaiting)) << "the other user's runs send none of them";
    EXPECT_THAT(requests(), IsEmpty());
  }

  // The first user's next run sends what waited.
  sign_in(a_, "one");
  synced(a_);
  EXPECT_THAT(outbox(a_), IsEmpty());
  EXPECT_TRUE(service_.find("n1").has_value());
  EXPECT_TRUE(service_.find("n2").has_value());
  EXPECT_THAT(bearers(), Each("Bearer " + kOneToken));
}

INSTANTIATE_TEST_SUITE_P(Rows, AccountChanges, ::testing::ValuesIn(kChanges), testing_support::CaseName());

// A change belongs to the account signed in when it was made: one signs in while the service is
// down, makes a note (its sync fails, or one signs out before any runs) and signs out, and two signs
// in once the service is back. The control: one stays signed in.
struct MadeWhileDown {
  const char* name;
  bool two_signs_in;
  bool one_syncs;
  VELLUMARK_PRINT_AS_NAME(MadeWhileDown)
};

class ChangesMadeWhileTheServiceIsDown : public AccountSwitches, public ::testing::WithParamInterface<MadeWhileDown> {};

TEST_P(ChangesMadeWhileTheServiceIsDown, GoOnlyToTheAccountThatMadeThem) {
  service_.add_fault({"", "", fakes::Fault::answer(503), fakes::FaultRule::kForever});
  create(a_, text_note("n1"));
  if (GetParam().one_syncs) {
    ASSERT_TRUE(sync(a_).result.has_value());
  }
  EXPECT_FALSE(metadata(a_, sync::kSyncAccount).has_value()) << "no pull went through: the store is bound to nobody";
  const std::string waiting = GetParam().one_syncs ? "create n1 1" : "create n1 0";
  if (GetParam().two_signs_in) {
    sign_out(a_);
    sign_in(a_, "two", kTwoToken);
  }
  service_.clear_faults();
  make_due(a_);

  if (!GetParam().two_signs_in) {
    EXPECT_EQ(synced(a_), counts(0, 1, 0));
    EXPECT_THAT(held_by(kOneToken), ElementsAre("n1"));
    return;
  }
  EXPECT_EQ(synced(a_), counts(0, 0, 0)) << "two's first sync sends nothing of one's";
  EXPECT_THAT(held_by(kTwoToken), IsEmpty());
  EXPECT_THAT(outbox(a_), ElementsAre(waiting)) << "it waits, and is not charged";
  EXPECT_TRUE(note(a_, "n1").has_value()) << "two's pull leaves it on the device";
  EXPECT_EQ(pending_count(a_), 0) << "nothing waits for two";

  // Two's own change goes to two alone.
  create(a_, text_note("t1"));
  EXPECT_EQ(pending_count(a_), 1);
  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  EXPECT_THAT(held_by(kTwoToken), ElementsAre("t1"));
  EXPECT_THAT(outbox(a_), ElementsAre(waiting));

  // One's next sync sends one's note to one.
  sign_in(a_, "one");
  EXPECT_EQ(pending_count(a_), 1);
  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  EXPECT_THAT(held_by(kOneToken), ElementsAre("n1"));
  EXPECT_THAT(held_by(kTwoToken), ElementsAre("t1"));
  EXPECT_THAT(outbox(a_), IsEmpty());
}

const MadeWhileDown kMadeWhileDown[] = {
    {"AnotherAccountSignsIn", true, true},
    {"AnotherAccountSignsInBeforeAnyRun", true, false},
    {"TheSameAccountStays", false, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, ChangesMadeWhileTheServiceIsDown, ::testing::ValuesIn(kMadeWhileDown),
                         testing_support::CaseName());

// The reverse: while one's changes wait and two's runs are refused, the note made next goes to
// whoever was signed in when it was made. The control: one makes it.
struct MadeBeside {
  const char* name;
  const char* maker;
  VELLUMARK_PRINT_AS_NAME(MadeBeside)
};

class ChangesMadeBesideAnotherAccounts : public AccountSwitches, public ::testing::WithParamInterface<MadeBeside> {};

TEST_P(ChangesMadeBesideAnotherAccounts, GoOnlyToTheAccountThatMadeThem) {
  const bool two_makes_it = std::string(GetParam().maker) == "two";
  synced(a_);
  create(a_, text_note("n1"));
  sign_in(a_, "two", kTwoToken);
  service_.clear_journal();
  EXPECT_EQ(sync(a_).error, std::string(kOtherAccountWaiting));
  EXPECT_THAT(requests(), IsEmpty());
  EXPECT_EQ(pending_count(a_), 0) << "one's change does not wait for two";

  if (two_makes_it) {
    create(a_, text_note("n2"));
    EXPECT_EQ(pending_count(a_), 1);
    sign_in(a_, "one");
  } else {
    sign_in(a_, "one");
    create(a_, text_note("n2"));
  }
  EXPECT_EQ(synced(a_), counts(0, two_makes_it ? 1 : 2, 0));
  const std::vector<std::string> ones =
      two_makes_it ? std::vector<std::string>{"n1"} : std::vector<std::string>{"n1", "n2"};
  EXPECT_EQ(held_by(kOneToken), ones);
  EXPECT_EQ(pending_count(a_), 0);
  EXPECT_TRUE(note(a_, "n2").has_value());

  sign_in(a_, "two", kTwoToken);
  EXPECT_EQ(synced(a_).notes_pushed, two_makes_it ? 1u : 0u);
  if (two_makes_it) {
    EXPECT_THAT(held_by(kTwoToken), ElementsAre("n2"));
  } else {
    EXPECT_THAT(held_by(kTwoToken), IsEmpty());
  }
  EXPECT_THAT(outbox(a_), IsEmpty());
}

const MadeBeside kMadeBeside[] = {{"TwoMakesIt", "two"}, {"OneMakesIt", "one"}};
INSTANTIATE_TEST_SUITE_P(Rows, ChangesMadeBesideAnotherAccounts, ::testing::ValuesIn(kMadeBeside),
                         testing_support::CaseName());

// Two accounts on one store never block each other for good. One makes n1 while the service is
// down, so nothing binds the store to one; two signs in, syncs (the store is now two's) and then
// changes n1. Two's change waits behind one's create, which only one's runs send: one's sync must
// not be refused for it. One's create goes to one, and then two's change goes to two. The control:
// two changes a note of its own, which two's runs can send, so one's sync waits for them.
struct BehindAnother {
  const char* name;
  const char* two_changes;  // "edit" or "delete" of n1, or "own": an edit of t1, two's own note
  VELLUMARK_PRINT_AS_NAME(BehindAnother)
};

class ChangesBehindAnotherAccounts : public AccountSwitches, public ::testing::WithParamInterface<BehindAnother> {};

TEST_P(ChangesBehindAnotherAccounts, LeaveNoAccountUnableToSync) {
  const std::string change = GetParam().two_changes;
  service_.add_fault({"", "", fakes::Fault::answer(503), fakes::FaultRule::kForever});
  create(a_, text_note("n1"));
  ASSERT_TRUE(sync(a_).result.has_value());
  sign_out(a_);
  sign_in(a_, "two", kTwoToken);
  service_.clear_faults();
  create(a_, text_note("t1"));
  EXPECT_EQ(synced(a_), counts(0, 1, 0)) << "two's note goes; one's waits";
  ASSERT_EQ(metadata(a_, sync::kSyncAccount), key("two"));

  if (change == "edit") {
    update(a_, {{"id", "n1"}, {"version", 1}, {"content", "two's text"}});
  } else if (change == "delete") {
    remove(a_, "n1");
  } else {
    update(a_, {{"id", "t1"}, {"version", 1}, {"content", "two's text"}});
  }
  EXPECT_EQ(pending_count(a_), 1);
  if (change != "own") {
    EXPECT_EQ(synced(a_), counts(1, 0, 0)) << "two's change waits behind one's create";
    EXPECT_EQ(pending_count(a_), 1);
  }

  sign_in(a_, "one");
  make_due(a_);
  if (change == "own") {
    EXPECT_EQ(sync(a_).error, std::string(kOtherAccountWaiting)) << "two's runs can send two's change";
    sign_in(a_, "two", kTwoToken);
    EXPECT_EQ(synced(a_), counts(1, 1, 0));
    sign_in(a_, "one");
  }
  EXPECT_EQ(synced(a_), counts(0, 1, 0)) << "one's create goes to one";
  EXPECT_THAT(held_by(kOneToken), ElementsAre("n1"));
  EXPECT_EQ(service_.account_notes(kOneToken).at(0).content, "base") << "without two's change";

  sign_in(a_, "two", kTwoToken);
  synced(a_);
  EXPECT_THAT(outbox(a_), IsEmpty());
  EXPECT_EQ(pending_count(a_), 0);
  EXPECT_THAT(held_by(kOneToken), ElementsAre("n1"));
  if (change == "edit") {
    EXPECT_THAT(held_by(kTwoToken), ElementsAre("n1", "t1")) << "two's change goes to two";
    for (const api::ApiNote& held : service_.account_notes(kTwoToken)) {
      EXPECT_EQ(held.content, held.id == "n1" ? "two's text" : "base");
    }
  } else {
    EXPECT_THAT(held_by(kTwoToken), ElementsAre("t1"));
  }
}

const BehindAnother kBehindAnother[] = {
    {"TwoEditsOnesNote", "edit"},
    {"TwoDeletesOnesNote", "delete"},
    {"ControlTwoEditsItsOwnNote", "own"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ChangesBehindAnotherAccounts, ::testing::ValuesIn(kBehindAnother),
                         testing_support::CaseName());

// A change made signed out goes to the first account that syncs it, and to no other after that,
// though that account's first try failed.
TEST_F(AccountSwitches, AChangeMadeSignedOutGoesToTheFirstAccountThatSyncs) {
  sign_out(a_);
  create(a_, text_note("n1"));
  sign_in(a_, "two", kTwoToken);
  EXPECT_EQ(pending_count(a_), 1);
  // The service is down for that run: its list and its create fail, so nothing binds the store.
  service_.add_fault({"", "", fakes::Fault::answer(503), 2});
  ASSERT_TRUE(sync(a_).result.has_value());
  EXPECT_THAT(outbox(a_), ElementsAre("create n1 1"));

  sign_in(a_, "one");
  make_due(a_);
  EXPECT_EQ(pending_count(a_), 0) << "it is two's now";
  EXPECT_EQ(synced(a_), counts(0, 0, 0));
  EXPECT_THAT(held_by(kOneToken), IsEmpty());

  sign_in(a_, "two", kTwoToken);
  EXPECT_EQ(synced(a_), counts(0, 1, 0));
  EXPECT_THAT(held_by(kTwoToken), ElementsAre("n1"));
  EXPECT_THAT(held_by(kOneToken), IsEmpty());
}

// A conflict settled in a run belongs to the run's account: its copy goes where the change would
// have gone, though another user signed in while the run was under way.
TEST_F(AccountSwitches, AConflictCopyBelongsToTheRunsAccount) {
  service_.seed(fakes::NotesService::make_note("n1", "Shared"));
  synced(a_);
  update(a_, {{"id", "n1"}, {"version", 1}, {"content", "mine"}});
  service_.edit("n1", [](api::ApiNote& n) { n.content = "theirs"; });

  std::future<SyncAnswer> running;
  {
    HeldRequest held(service_, "PATCH");
    running = std::async(std::launch::async, [this] { return sync(a_); });
    ASSERT_TRUE(held.arrived());
    complete_sign_in("two", kTwoToken);
  }
  ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
  SyncAnswer answer = running.get();
  ASSERT_TRUE(answer.result) << answer.error;
  EXPECT_EQ(*answer.result, counts(1, 0, 1, {"Push failed: No active authentication"}));
  ASSERT_EQ(outbox(a_).size(), 1u);

  EXPECT_EQ(sync(a_).error, std::string(kOtherAccountWaiting)) << "the copy waits for one";
  EXPECT_THAT(held_by(kTwoToken), IsEmpty());
  sign_in(a_, "one");
  EXPECT_EQ(synced(a_), counts(1, 1, 0));
  ASSERT_EQ(service_notes().size(), 2u);
  EXPECT_EQ(service_notes()[0].content == "mine" || service_notes()[1].content == "mine", true);
  EXPECT_THAT(bearers(), Each("Bearer " + kOneToken));
}

// One's run pulls a new life of n1 (deleted and created again under its id elsewhere) while an edit
// of the earlier life is queued: the edit is kept in a conflict copy, which is one's though two
// signed in while the run read the list. One made the edit before the run, or it was made signed out
// while the list was read, which makes it the run's account's. The control: nobody signs in
// meanwhile.
struct NewLifeSwitch {
  const char* name;
  bool two_signs_in;
  bool edited_signed_out;
  VELLUMARK_PRINT_AS_NAME(NewLifeSwitch)
};

class NewLifeDuringASwitch : public AccountSwitches, public ::testing::WithParamInterface<NewLifeSwitch> {};

TEST_P(NewLifeDuringASwitch, TheCopyGoesToTheAccountWhoseEditItKeeps) {
  service_.seed(fakes::NotesService::make_note("n1", "Shared"));
  synced(a_);
  const json edit = {{"id", "n1"}, {"version", 1}, {"content", "one's private text"}};
  if (!GetParam().edited_signed_out) update(a_, edit);
  api::ApiNote again = fakes::NotesService::make_note("n1", "Again");
  again.created_at = "2026-03-03T00:00:00+00:00";
  ASSERT_TRUE(service_.remove("n1"));
  service_.seed(again);

  std::future<SyncAnswer> running;
  {
    HeldRequest held(service_, "GET");
    running = std::async(std::launch::async, [this] { return sync(a_); });
    ASSERT_TRUE(held.arrived());
    if (GetParam().edited_signed_out) {
      sign_out_now();
      update(a_, edit);
    }
    if (GetParam().two_signs_in) complete_sign_in("two", kTwoToken);
  }
  ASSERT_EQ(running.wait_for(kWait), std::future_status::ready);
  SyncAnswer answer = running.get();
  ASSERT_TRUE(answer.result) << answer.error;
  if (GetParam().two_signs_in) {
    EXPECT_EQ(*answer.result, counts(1, 0, 0, {"Push failed: No active authentication"}));
    ASSERT_EQ(outbox(a_).size(), 1u) << "the copy's create";
    EXPECT_EQ(pending_count(a_), 0) << "nothing waits for two";
    EXPECT_EQ(sync(a_).error, std::string(kOtherAccountWaiting)) << "the copy waits for one";
    EXPECT_THAT(held_by(kTwoToken), IsEmpty());
    sign_in(a_, "one");
    EXPECT_EQ(synced(a_), counts(1, 1, 0));
  } else {
    EXPECT_EQ(*answer.result, counts(1, 1, 0));
  }
  EXPECT_THAT(outbox(a_), IsEmpty());
  EXPECT_THAT(held_by(kTwoToken), IsEmpty());
  std::vector<std::string> contents;
  for (const api::ApiNote& held : service_.account_notes(kOneToken)) {
    contents.push_back(held.title + ": " + held.content);
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_THAT(contents, ElementsAre("Again: Body", "Shared (conflict copy): one's private text"));
  EXPECT_THAT(bearers(), Each("Bearer " + kOneToken));
}

const NewLifeSwitch kNewLifeSwitches[] = {
    {"TwoSignsInWhileTheListIsRead", true, false},
    {"EditedSignedOutThenTwoSignsInWhileTheListIsRead", true, true},
    {"ControlNobodySignsIn", false, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, NewLifeDuringASwitch, ::testing::ValuesIn(kNewLifeSwitches),
                         testing_support::CaseName());

// Two programs on one notes.db: the second signs out and in as two and makes a note; the first,
// which took one's session up before, follows the store at its next run. The control: the second
// stays signed in as one.
struct SecondInstance {
  const char* name;
  bool switches;
  VELLUMARK_PRINT_AS_NAME(SecondInstance)
};

class TwoInstancesOnOneStore : public AccountSwitches, public ::testing::WithParamInterface<SecondInstance> {
 protected:
  Device second_{"device A, second instance", a_};
};

TEST_P(TwoInstancesOnOneStore, ARunSendsAsTheAccountTheStoreNames) {
  synced(a_);
  sign_in(second_, "one");
  if (GetParam().switches) {
    ASSERT_TRUE(commands::sign_out(*second_.db, *second_.auth).ok());
    sign_in(second_, "two", kTwoToken);
  }
  create(second_, text_note("n2"));

  EXPECT_EQ(synced(a_).notes_pushed, 1u);
  auto state = get_auth_state(*a_.db, *a_.auth);
  ASSERT_TRUE(state.ok());
  if (GetParam().switches) {
    EXPECT_THAT(held_by(kTwoToken), ElementsAre("n2"));
    EXPECT_THAT(held_by(kOneToken), IsEmpty());
    EXPECT_NE(state->find(oid("two")), std::string::npos) << *state;
  } else {
    EXPECT_THAT(held_by(kOneToken), ElementsAre("n2"));
    EXPECT_NE(state->find(oid("one")), std::string::npos) << *state;
  }
  synced(second_);
  EXPECT_TRUE(note(second_, "n2").has_value()) << "the second's run keeps what the first sent";
}

const SecondInstance kSecondInstances[] = {{"SignsInAsAnotherUser", true}, {"StaysSignedIn", false}};
INSTANTIATE_TEST_SUITE_P(Rows, TwoInstancesOnOneStore, ::testing::ValuesIn(kSecondInstances),
                         testing_support::CaseName());

}  // namespace
}  // namespace vellumark::commands
