// Signing out and reading the sign-in state while the keyring is locked: the real daemon, on a bus
// of this suite's own, locked through the Secret Service. Tokens the keyring holds but will not
// give up are not gone: nothing is removed, and the user is told the keyring failed.
#include <gmock/gmock.h>

#include "auth/sign_in_fixture.h"
#include "commands/auth.h"
#include "support/locked_keyring.h"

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

  // A sign-out the locked keyring refuses: it fails with the keyring's reason and changes nothing.
  void expect_sign_out_refused(auth::AuthManager& auth) {
    Result<std::string> out = sign_out(db(), auth);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Failed to delete tokens from keyring");
    EXPECT_THAT(out.error().chain(), HasSubstr("locked"));
    EXPECT_EQ(*get_auth_state(db(), auth), signed_in()) << "still signed in";
    EXPECT_EQ(identity_key(), user_);
  }
  // Unlocked, the same sign-out goes through.
  void expect_sign_out_done(auth::AuthManager& auth) {
    EXPECT_EQ(*sign_out(db(), auth), "null");
    EXPECT_EQ(stored(user_), std::nullopt);
    EXPECT_EQ(identity_key(), std::nullopt);
  }

  const std::string user_ = key("user");
  const auth::AuthTokens tokens_{"a", "r", "i", 77};
};

TEST_F(LockedKeyringCommands, SignOutWhileSignedInKeepsEverything) {
  auto auth = manager();
  ASSERT_EQ(*get_auth_state(db(), *auth), signed_in());
  {
    LockedKeyring locked;
    ASSERT_EQ(locked.problem(), "");
    expect_sign_out_refused(*auth);
  }
  EXPECT_EQ(stored(user_), tokens_);
  expect_sign_out_done(*auth);
}

// The tokens are in a second collection of the keyring as well, which is locked: the sign-out fails
// before it deletes anything, and the user stays signed in, in this program and after a restart.
TEST_F(LockedKeyringCommands, SignOutWithTokensAlsoInALockedCollectionKeepsEverything) {
  auto auth = manager();
  ASSERT_EQ(*get_auth_state(db(), *auth), signed_in());
  SecondCollection second;
  ASSERT_EQ(second.problem(), "");
  ASSERT_EQ(second.store(std::string(auth::kKeyringService), user_, *auth::write_stored_tokens(tokens_)), "");
  {
    LockedKeyring locked(second.path());
    ASSERT_EQ(locked.problem(), "");
    expect_sign_out_refused(*auth);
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

}  // namespace
}  // namespace vellumark::commands
