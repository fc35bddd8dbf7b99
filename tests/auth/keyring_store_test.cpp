// The token store against the real Secret Service: the keyring daemon that scripts/test starts on
// the test session's bus. Every test works on accounts of its own.
#include "auth/keyring_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "log/testing.h"

namespace vellumark::auth {
namespace {

constexpr const char* kService = "com.zonvia.sticky-notes";

// Tests reach the same entries by two routes: store_ is the code under test, while backend_ reads
// and plants raw text beneath it and cleans up.
class Keyring : public ::testing::Test {
 protected:
  // An account no other test or run uses; removed again at the end.
  std::string account(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id separates parallel runs and the test name separates tests: process 4321
    // asking for "first" in OverwriteAndTwoAccounts gets
    // keyring-test-4321-OverwriteAndTwoAccounts:first.
    std::string made = "keyring-test-" + std::to_string(getpid()) + "-" + test->name() + ":" + name;
    // Noted before anything is stored, so an assertion that ends the test early still leaves the
    // account to be removed.
    made_.push_back(made);
    return made;
  }

  void TearDown() override {
    // The result is dropped because an account may have been deleted by its test or never stored.
    for (const std::string& made : made_) (void)backend_->remove(kService, made);
  }

  std::shared_ptr<CredentialBackend> backend_ = secret_service_backend();
  KeyringStore store_{kService};
  std::vector<std::string> made_;
};

TEST_F(Keyring, RoundTripKeepsEveryField) {
  const std::string who = account("zoë");
  // Empty tokens are values like any other, not absent ones; the quote, backslash and line feed
  // need JSON escapes on the way out and back, and the expiry may be negative.
  const AuthTokens tokens{"", "r\xC3\xA9\"\\\n", "", -42};
  ASSERT_TRUE(store_.store_tokens(who, tokens).ok());
  Result<AuthTokens> read = store_.retrieve_tokens(who);
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(*read, tokens);
  // A second store with the same service reads it as well: nothing is kept in the object.
  EXPECT_EQ(*KeyringStore(kService).retrieve_tokens(who), tokens);
}

TEST_F(Keyring, StoredTextIsCompactJsonInKeyOrder) {
  const std::string who = account("o");
  ASSERT_TRUE(store_.store_tokens(who, {"a\u0001", "r/é", "i\t", -1}).ok());
  Result<std::optional<std::string>> text = backend_->get(kService, who);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"access_token":"a\u0001","refresh_token":"r/é","id_token":"i\t","expires_at":-1})");
}

TEST_F(Keyring, OverwriteAndTwoAccounts) {
  const std::string first = account("first");
  const std::string second = account("second");
  ASSERT_TRUE(store_.store_tokens(first, {"a1", "r1", "i1", 1}).ok());
  ASSERT_TRUE(store_.store_tokens(first, {"a2", "r2", "i2", 2}).ok());
  ASSERT_TRUE(store_.store_tokens(second, {"b", "s", "j", 3}).ok());
  EXPECT_EQ(*store_.retrieve_tokens(first), (AuthTokens{"a2", "r2", "i2", 2}));

  ASSERT_TRUE(store_.delete_tokens(first).ok());
  EXPECT_EQ(*store_.retrieve_tokens(second), (AuthTokens{"b", "s", "j", 3}));
  Result<AuthTokens> gone = store_.retrieve_tokens(first);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Failed to retrieve tokens from keyring");
}

TEST_F(Keyring, MissingEntryFailsAndLogsNothing) {
  const std::string nobody = account("nobody");
  log::ScopedCapture capture;
  Result<AuthTokens> read = store_.retrieve_tokens(nobody);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "Failed to retrieve tokens from keyring");
  Status deleted = store_.delete_tokens(nobody);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), "Failed to delete tokens from keyring");
  // Absence is an error for the two calls above but an ordinary answer for these two: success
  // holding nullopt, and success holding false.
  EXPECT_EQ(*store_.find_tokens(nobody), std::nullopt);
  EXPECT_EQ(*store_.delete_tokens_if_present(nobody), false);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Keyring, EachSuccessLogsItsAccountOnceAndNoToken) {
  const std::string who = account("logged");
  log::ScopedCapture capture;
  ASSERT_TRUE(store_.store_tokens(who, {"secret-access", "secret-refresh", "secret-id", 9}).ok());
  ASSERT_TRUE(store_.retrieve_tokens(who).ok());
  ASSERT_TRUE(store_.delete_tokens(who).ok());
  EXPECT_EQ(capture.messages(log::Level::info, log::target::kKeyring),
            (std::vector<std::string>{"Stored tokens for account: " + who, "Retrieved tokens for account: " + who,
                                      "Deleted tokens for account: " + who}));
  // The list above covers one level and target; the total rules out further captured events at
  // others.
  EXPECT_EQ(capture.events().size(), 3u);
}

TEST_F(Keyring, AccountThatIsNotUtf8) {
  // The byte 0xFF occurs in no UTF-8 text. The three calls then share one message about creating
  // the entry, instead of the ones they give for a failed store, read or deletion.
  const std::string bad = account("bad\xFF");
  Status stored = store_.store_tokens(bad, {"a", "r", "i", 1});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "Failed to create keyring entry");
  EXPECT_EQ(store_.retrieve_tokens(bad).error().message(), "Failed to create keyring entry");
  EXPECT_EQ(store_.delete_tokens(bad).error().message(), "Failed to create keyring entry");
}

struct PlantedCase {
  const char* name;
  const char* text;
  std::optional<AuthTokens> tokens;  // nullopt: "Failed to deserialize tokens"
};

TEST_F(Keyring, PlantedTextsReadStrictly) {
  // Key order, unknown members and surrounding white space are tolerated; a missing, repeated,
  // null or wrongly typed member is not. The array form takes access, refresh, id and expiry in
  // that order and exactly four items; its row uses the lowest 64-bit value to test the end of the
  // range.
  const PlantedCase kCases[] = {
      {"OtherKeyOrder", R"({"expires_at":5,"id_token":"i","refresh_token":"r","access_token":"a"})",
       AuthTokens{"a", "r", "i", 5}},
      {"ExtraMember", R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":5,"x":[1]})",
       AuthTokens{"a", "r", "i", 5}},
      {"WhiteSpaceAround", " \n{\"access_token\":\"a\",\"refresh_token\":\"r\",\"id_token\":\"i\",\"expires_at\":5}\t",
       AuthTokens{"a", "r", "i", 5}},
      {"ArrayOfFour", R"(["a","r","i",-9223372036854775808])", AuthTokens{"a", "r", "i", INT64_MIN}},
      {"MissingIdToken", R"({"access_token":"a","refresh_token":"r","expires_at":5})", std::nullopt},
      {"RepeatedAccessToken",
       R"({"access_token":"a","access_token":"b","refresh_token":"r","id_token":"i",)"
       R"("expires_at":5})",
       std::nullopt},
      {"ExpiryAsText", R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":"5"})", std::nullopt},
      {"ExpiryWithFraction", R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":1.5})",
       std::nullopt},
      {"TokenNull", R"({"access_token":null,"refresh_token":"r","id_token":"i","expires_at":5})", std::nullopt},
      {"TrailingCharacter", R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":5}x)", std::nullopt},
      {"ArrayOfThree", R"(["a","r","i"])", std::nullopt},
      {"ArrayOfFive", R"(["a","r","i",5,6])", std::nullopt},
      {"Null", "null", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  const std::string who = account("planted");
  for (const PlantedCase& row : kCases) {
    SCOPED_TRACE(row.name);
    // Goes past the store to plant text its own writer would not produce. One account serves all
    // rows, since each set replaces the text before.
    ASSERT_TRUE(backend_->set(kService, who, row.text).ok());
    Result<AuthTokens> read = store_.retrieve_tokens(who);
    if (row.tokens) {
      ASSERT_TRUE(read.ok()) << read.error().chain();
      EXPECT_EQ(*read, *row.tokens);
    } else {
      ASSERT_FALSE(read.ok());
      // An entry with empty text exists, so it fails here as unreadable and not as missing.
      EXPECT_EQ(read.error().message(), "Failed to deserialize tokens");
    }
  }
  // The next store writes the four members only.
  ASSERT_TRUE(store_.store_tokens(who, {"a", "r", "i", 5}).ok());
  // Read raw, since retrieve_tokens would also accept extra members or another order.
  EXPECT_EQ(*backend_->get(kService, who), R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_at":5})");
}

}  // namespace
}  // namespace vellumark::auth
