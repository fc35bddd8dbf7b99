// Taking a session up again after a restart, from auth_identity_key and the keyring.
#include "sign_in_fixture.h"

namespace vellumark::auth {
namespace {

class Session : public SignInTest {};

// A row has one of three outcomes: error set means the restore fails, tid set means that identity
// is restored, and neither means success with nobody signed in.
struct RestoreCase {
  const char* name;
  std::optional<std::string> stored_key;  // auth_identity_key, or none
  bool with_tokens;                       // tokens stored under that key
  const char* error;                      // nullptr: restored (or nobody, without a key)
  const char* tid = nullptr;              // of the restored identity
  std::string oid = {};
};

TEST_F(Session, RestoreTable) {
  // The process id and the test name in the prefix keep these keyring entries apart from those of
  // other runs.
  const std::string prefix = tid() + "-" + oid("");
  // The two rows with a second colon show the order of the checks: the tokens are looked up first,
  // and the key's format matters only once they are found. A lone ":" is well formed, with an
  // empty tid and oid.
  const RestoreCase kCases[] = {
      {"NoKey", std::nullopt, false, nullptr},
      {"KeyAndTokens", "tenant:" + prefix + "a", true, nullptr, "tenant", prefix + "a"},
      {"KeyWithoutTokens", "tenant:" + prefix + "b", false, "Failed to retrieve tokens from keyring"},
      {"TwoColonsWithTokens", "tenant:" + prefix + "c:x", true, "Invalid identity key format"},
      {"TwoColonsWithoutTokens", "tenant:" + prefix + "d:x", false, "Failed to retrieve tokens from keyring"},
      {"ColonAlone", ":", true, nullptr, "", ""},
      {"NoColon", prefix + "e", true, "Invalid identity key format"},
  };
  for (const RestoreCase& row : kCases) {
    SCOPED_TRACE(row.name);
    // The rows share one database, so the key of the row before has to go first.
    ASSERT_TRUE(db::delete_metadata(db(), kIdentityKeyName).ok());
    if (row.stored_key) {
      ASSERT_TRUE(db::set_metadata(db(), kIdentityKeyName, *row.stored_key).ok());
      if (row.with_tokens) {
        // "i" is no readable ID token and -5 is long past, yet the restore succeeds: the identity
        // comes from the key's text, so email and name are null, and the expiry is reported as
        // stored.
        store(*row.stored_key, {"a", "r", "i", -5});
        remove_at_end(*row.stored_key);
      }
    }
    // A new manager for each row, as a session in memory would hide what the store and the keyring
    // hold.
    auto auth = manager();
    for (int call = 0; call < 2; ++call) {  // a failure lasts; a success is not repeated
      Status restored = auth->ensure_session_restored(db());
      const AuthStatus status = auth->snapshot_auth_state();
      if (row.error != nullptr) {
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error().message(), row.error);
        EXPECT_FALSE(status.is_authenticated);
      } else if (row.tid == nullptr) {
        ASSERT_TRUE(restored.ok());
        EXPECT_EQ(write_auth_status(status), R"({"is_authenticated":false,"identity":null,"last_token_refresh":null})");
      } else {
        ASSERT_TRUE(restored.ok()) << restored.error().message();
        EXPECT_EQ(write_auth_status(status), std::string(R"({"is_authenticated":true,"identity":{"tid":")") + row.tid +
                                                 R"(","oid":")" + row.oid +
                                                 R"(","email":null,"name":null},"last_token_refresh":-5})");
      }
    }
  }
}

TEST_F(Session, InMemorySessionReadsNothingMore) {
  const std::string user = key("user");
  store(user, {"a", "r", "i", 1});
  ASSERT_TRUE(db::set_metadata(db(), kIdentityKeyName, user).ok());
  auto auth = manager();
  ASSERT_TRUE(auth->ensure_session_restored(db()).ok());

  // With the tokens and the table both gone, a second read of either would fail, so success here
  // can come only from memory.
  ASSERT_TRUE(secret_service_backend()->remove(kKeyringService, user).ok());
  exec("DROP TABLE sync_metadata");
  EXPECT_TRUE(auth->ensure_session_restored(db()).ok());
  EXPECT_TRUE(auth->snapshot_auth_state().is_authenticated);
}

TEST_F(Session, StoreFailuresPassTheirText) {
  exec("DROP TABLE sync_metadata");
  Status restored = manager()->ensure_session_restored(db());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(), "no such table: sync_metadata");
}

}  // namespace
}  // namespace vellumark::auth
