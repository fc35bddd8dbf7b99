// The token store over a locked keyring: the real daemon, on a bus of this suite's own, locked
// through the Secret Service. An entry the keyring holds but will not give up is not a missing one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/keyring_store.h"
#include "auth/records.h"
#include "log/testing.h"
#include "support/locked_keyring.h"

namespace vellumark::auth {
namespace {

using ::testing::HasSubstr;

constexpr const char* kService = "com.zonvia.sticky-notes";

TEST(LockedKeyring, AnEntryItHoldsFailsEveryCallAndIsKept) {
  ASSERT_EQ(testing_support::LockedKeyring::refusal(), "");
  KeyringStore store(kService);
  const AuthTokens tokens{"a", "r", "i", 7};
  ASSERT_TRUE(store.store_tokens("tenant:user", tokens).ok());
  {
    testing_support::LockedKeyring locked;
    ASSERT_EQ(locked.problem(), "");
    log::ScopedCapture capture;

    Result<std::optional<AuthTokens>> read = store.find_tokens("tenant:user");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Failed to retrieve tokens from keyring");
    EXPECT_THAT(read.error().chain(), HasSubstr("locked"));

    Result<bool> deleted = store.delete_tokens_if_present("tenant:user");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(), "Failed to delete tokens from keyring");
    EXPECT_THAT(deleted.error().chain(), HasSubstr("locked"));

    Status stored = store.store_tokens("tenant:user", {"b", "s", "j", 8});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message(), "Failed to store tokens in keyring");
    EXPECT_THAT(stored.error().chain(), HasSubstr("locked"));

    // An entry that is not there is missing, locked keyring or not.
    Result<std::optional<AuthTokens>> nobody = store.find_tokens("tenant:nobody");
    ASSERT_TRUE(nobody.ok()) << nobody.error().chain();
    EXPECT_EQ(*nobody, std::nullopt);
    Result<bool> nothing = store.delete_tokens_if_present("tenant:nobody");
    ASSERT_TRUE(nothing.ok()) << nothing.error().chain();
    EXPECT_FALSE(*nothing);
    EXPECT_TRUE(capture.events().empty());
  }
  EXPECT_EQ(*store.retrieve_tokens("tenant:user"), tokens) << "unlocked, the entry is there as it was";
  EXPECT_TRUE(store.delete_tokens("tenant:user").ok());
}

// The entry in the default collection and in a second one that is locked: a deletion that cannot
// remove every item removes none, and the entry still reads from the unlocked one.
TEST(LockedKeyring, AnEntryPartlyLockedIsDeletedWholeOrNotAtAll) {
  ASSERT_EQ(testing_support::LockedKeyring::refusal(), "");
  KeyringStore store(kService);
  const AuthTokens tokens{"a", "r", "i", 7};
  ASSERT_TRUE(store.store_tokens("tenant:both", tokens).ok());
  testing_support::SecondCollection second;
  ASSERT_EQ(second.problem(), "");
  ASSERT_EQ(second.store(kService, "tenant:both", *write_stored_tokens({"b", "s", "j", 8})), "");
  {
    testing_support::LockedKeyring locked(second.path());
    ASSERT_EQ(locked.problem(), "");

    Result<bool> deleted = store.delete_tokens_if_present("tenant:both");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(), "Failed to delete tokens from keyring");
    EXPECT_THAT(deleted.error().chain(), HasSubstr("locked"));

    Result<std::optional<AuthTokens>> read = store.find_tokens("tenant:both");
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, tokens) << "the default collection's item is kept";
  }
  Result<bool> deleted = store.delete_tokens_if_present("tenant:both");
  ASSERT_TRUE(deleted.ok()) << deleted.error().chain();
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(*store.find_tokens("tenant:both"), std::nullopt) << "unlocked, both items are gone";
}

}  // namespace
}  // namespace vellumark::auth
