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

class AccountChanges : public SyncTest, public ::testing::WithParamInterface<AccountChange> {
 protected:
  const std::string kOneToken{fakes::NotesService::kToken};

  void apply(Change change) {
    switch (change) {
      case Change::another_user_signs_in:
        complete_sign_in("two", "access-two");
        break;
      case Change::sign_out_then_another_user_signs_in:
        sign_out_now();
        complete_sign_in("two", "access-two");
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
        ASSERT_TRUE(a_.auth->refresh_access_token(key("one")).ok());
        break;
    }
  }
  static bool run_goes_on(Change change) {
    return change == Change::same_user_signs_in_again || change == Change::same_user_refreshes;
  }
  static bool another_user_signed_in(Change change) {
    return change == Change::another_user_signs_in || change == Change::sign_out_then_another_user_signs_in;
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
    EXPECT_EQ(*answer.result, counts(1, 0, 0, {"Push failed: No active authentication"}));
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

}  // namespace
}  // namespace vellumark::commands
