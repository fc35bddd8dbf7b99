// Signing out and reading the sign-in state while the keyring is locked: the real daemon, on a bus
// of this suite's own, locked through the Secret Service. Tokens the keyring holds but will not
// give up are not gone: nothing is removed, and the user is told the keyring failed.
#include "support/locked_keyring.h"

#include <gmock/gmock.h>

#include "auth/sign_in_fixture.h"
#include "commands/auth.h"
#include "log/testing.h"

namespace vellumark::commands {
namespace {

using ::testing::HasSubstr;
using testing_support::LockedKeyring;
using testing_support::SecondCollection;

class LockedKeyringCommands : public auth::SignInTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(LockedKeyring::refusal(), "");
    auth::SignInTest::SetUp();
    store(user_, tokens_);
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, user_).ok());
  }

  std::string signed_in() const {
    return R"({"is_authenticated":true,"identity":{"tid":")" + tid() + R"(","oid":")" + oid("user") +
           R"(","email":null,"name":null},"last_token_refresh":77})";
  }

  // A sign-out the locked keyring refuses: it fails with the keyring's reason, which names the keyring
  // to unlock, and changes nothing.
  void expect_sign_out_refused(auth::AuthManager& auth, const std::string& locked_keyring) {
    Result<std::string> out = sign_out(db(), auth);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Failed to delete tokens from keyring");
    EXPECT_EQ(out.error().chain(),
              "Failed to delete tokens from keyring: the keyring \"" + locked_keyring + "\" is locked");
    EXPECT_EQ(*get_auth_state(db(), auth), signed_in()) << "still signed in";
    EXPECT_EQ(identity_key(), user_);
  }
  // Unlocked, the same sign-out goes through.
  void expect_sign_out_done(auth::AuthManager& auth) {
    EXPECT_EQ(*sign_out(db(), auth), "null");
    EXPECT_EQ(stored(user_), std::nullopt);
    EXPECT_EQ(identity_key(), std::nullopt);
  }

  // Signed in as the user, whose tokens sit in `second` as well.
  std::shared_ptr<auth::AuthManager> signed_in_with_tokens_also_in(SecondCollection& second) {
    auto auth = manager();
    EXPECT_EQ(*get_auth_state(db(), *auth), signed_in());
    EXPECT_EQ(second.problem(), "");
    EXPECT_EQ(second.store(std::string(auth::kKeyringService), user_, *auth::write_stored_tokens(tokens_)), "");
    return auth;
  }
  // Signs in as `name` through the token endpoint.
  void sign_in(auth::AuthManager& auth, const std::string& name) {
    endpoint_.answer(fakes::TokenEndpoint::tokens("access-" + name, "refresh-" + name, claims(name)));
    Result<auth::UserIdentity> identity = auth.exchange_code("code", "verifier", db());
    ASSERT_TRUE(identity.ok()) << identity.error().chain();
    EXPECT_EQ(identity_key(), key(name));
  }
  std::vector<std::string> to_remove() { return *db::list_tokens_to_remove(db()); }

  static constexpr const char* kSecondCollection = "Vellumark test, second";
  const std::string user_ = key("user");
  const auth::AuthTokens tokens_{"a", "r", "i", 77};
};

TEST_F(LockedKeyringCommands, SignOutWhileSignedInKeepsEverything) {
  auto auth = manager();
  ASSERT_EQ(*get_auth_state(db(), *auth), signed_in());
  {
    LockedKeyring locked;
    ASSERT_EQ(locked.problem(), "");
    expect_sign_out_refused(*auth, "Login");
  }
  EXPECT_EQ(stored(user_), tokens_);
  expect_sign_out_done(*auth);
}

// The tokens are in a second collection of the keyring as well, which is locked: the sign-out fails
// before it deletes anything, and the user stays signed in, in this program and after a restart.
TEST_F(LockedKeyringCommands, SignOutWithTokensAlsoInALockedCollectionKeepsEverything) {
  SecondCollection second;
  auto auth = signed_in_with_tokens_also_in(second);
  {
    LockedKeyring locked(second.path());
    ASSERT_EQ(locked.problem(), "");
    expect_sign_out_refused(*auth, kSecondCollection);
    Result<std::string> restarted = get_auth_state(db(), *manager());
    ASSERT_TRUE(restarted.ok()) << restarted.error().chain();
    EXPECT_EQ(*restarted, signed_in()) << "a restart takes the session up from the unlocked collection";
  }
  expect_sign_out_done(*auth);  // from both collections
}

// After a restart the session is taken up from the keyring first: a locked one is a failure to
// read it, for every command, and not a sign-in whose tokens are gone.
TEST_F(LockedKeyringCommands, AfterARestartNothingIsTakenForGone) {
  auto auth = manager();
  {
    LockedKeyring locked;
    ASSERT_EQ(locked.problem(), "");
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call == 0 ? "get_auth_state" : "sign_out");
      Result<std::string> answer = call == 0 ? get_auth_state(db(), *auth) : sign_out(db(), *auth);
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().message(), "Failed to retrieve tokens from keyring");
      EXPECT_THAT(answer.error().chain(), HasSubstr("locked"));
      EXPECT_FALSE(auth->snapshot_auth_state().is_authenticated);
      EXPECT_EQ(identity_key(), user_);
    }
  }
  EXPECT_EQ(stored(user_), tokens_);
  EXPECT_EQ(*get_auth_state(db(), *auth), signed_in()) << "unlocked, the session is taken up";
}

// The earlier account's tokens sit in a second collection as well, which is locked: a sign-in as
// another account cannot remove them, so the store keeps a record of them, and once the collection is
// unlocked the next sign-in removes them from both collections. The control: nothing is locked, and
// they go at the sign-in.
TEST_F(LockedKeyringCommands, TokensLeftInALockedCollectionGoOnceItIsUnlocked) {
  for (const bool locked_at_sign_in : {false, true}) {
    SCOPED_TRACE(locked_at_sign_in ? "Locked" : "Unlocked");
    store(user_, tokens_);
    ASSERT_TRUE(db::set_metadata(db(), auth::kIdentityKeyName, user_).ok());
    SecondCollection second;
    auto auth = signed_in_with_tokens_also_in(second);
    if (!locked_at_sign_in) {
      sign_in(*auth, "other");
      EXPECT_EQ(stored(user_), std::nullopt);
      EXPECT_EQ(to_remove(), std::vector<std::string>{});
      EXPECT_EQ(*sign_out(db(), *auth), "null");
      continue;
    }
    {
      LockedKeyring locked(second.path());
      ASSERT_EQ(locked.problem(), "");
      log::ScopedCapture capture;
      sign_in(*auth, "other");
      EXPECT_EQ(capture.messages(log::Level::warn, log::target::kAuth),
                std::vector<std::string>{"Could not remove the tokens of account " + user_ +
                                         " (signed in before): Failed to delete tokens from keyring: the keyring \"" +
                                         kSecondCollection + "\" is locked"});
      EXPECT_EQ(to_remove(), std::vector<std::string>{user_});
      EXPECT_EQ(*sign_out(db(), *auth), "null") << "the other account signs out";
      EXPECT_EQ(to_remove(), std::vector<std::string>{user_}) << "still locked";
    }
    EXPECT_EQ(stored(user_), tokens_) << "left in both collections";
    sign_in(*auth, "other");
    EXPECT_EQ(to_remove(), std::vector<std::string>{});
    EXPECT_EQ(stored(user_), std::nullopt) << "gone from both collections";
    EXPECT_EQ(*sign_out(db(), *auth), "null");
  }
}

// An account on the record that signs in again leaves it: its tokens are named again, and once it
// signs out here, they may belong to the same account signed in from another data folder.
TEST_F(LockedKeyringCommands, AnAccountSignedInAgainLeavesTheRecord) {
  SecondCollection second;
  auto auth = signed_in_with_tokens_also_in(second);
  LockedKeyring locked(second.path());
  ASSERT_EQ(locked.problem(), "");
  sign_in(*auth, "other");
  ASSERT_EQ(to_remove(), std::vector<std::string>{user_});
  sign_in(*auth, "user");
  EXPECT_EQ(to_remove(), std::vector<std::string>{});
  EXPECT_EQ(stored(user_)->access_token, "access-user");
}

}  // namespace
}  // namespace vellumark::commands
