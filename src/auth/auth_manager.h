// The sign-in service: its configuration, the credential store it keeps tokens in, and the
// signed-in user, if any. One object, shared by every command that needs it.
//
// A session outlives a restart through two things kept outside memory: the identity key, stored
// in the database under auth_identity_key when a sign-in completes, and the tokens, stored in the
// credential store under that key. After a start nobody is signed in in memory; the first command
// that needs the session takes it up again from those two.
//
// Thread-safe. Two locks, taken in this order and never across a network request:
// - commit_mutex_ makes each change of who is signed in one step within this process: storing tokens
//   and installing them, a sign-out's deletion, key removal and emptying of the slot, and a sign-in's
//   store, metadata write and install. Across processes the store's write lock orders the same steps
//   (named_tokens.h).
// - mutex_ guards the slot for single reads and writes.
// Each change of the slot changes its generation, so a refresh whose answer arrives after the
// slot changed (a sign-out, another sign-in) neither stores nor installs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/config.h"
#include "auth/keyring_store.h"
#include "auth/records.h"
#include "base/result.h"
#include "db/repository.h"

namespace vellumark::auth {

// The credential-store service name every account's tokens are kept under.
inline constexpr std::string_view kKeyringService = "com.zonvia.sticky-notes";
// The sync_metadata key that names the signed-in user across restarts; the store stamps each queued
// change with the account it names.
inline constexpr std::string_view kIdentityKeyName = db::kIdentityKeyName;

// The signed-in user in memory.
struct AuthSession {
  UserIdentity identity;
  AuthTokens tokens;
};

// The sign-in state as the page sees it. last_token_refresh is the current access token's expiry
// in Unix seconds.
struct AuthStatus {
  bool is_authenticated = false;
  std::optional<UserIdentity> identity;
  std::optional<int64_t> last_token_refresh;
};
// {"is_authenticated":…,"identity":…|null,"last_token_refresh":…|null}, compact.
std::string write_auth_status(const AuthStatus& status);

// How the token endpoint is reached.
struct TokenEndpointSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
};

// The current time in whole seconds since the Unix epoch.
using UnixClock = std::function<int64_t()>;
int64_t unix_now();

// What taking up the stored session found.
enum class StoredSession {
  kSignedIn,   // in memory already, or taken up now
  kSignedOut,  // no auth_identity_key
  kEntryGone,  // auth_identity_key names an entry the credential store does not have
};

class AuthManager {
 public:
  AuthManager(AuthConfig config, KeyringStore token_store, UnixClock clock = unix_now,
              TokenEndpointSettings endpoint = {});

  const AuthConfig& config() const { return config_; }
  const KeyringStore& token_store() const { return token_store_; }

  // When memory holds no session, takes it up from auth_identity_key and the credential store.
  // Fails with the database's own text, the token store's message (a missing entry is not a
  // failure here; an entry the keyring holds but will not give, as when it is locked, is), or
  // "Invalid identity key format" (the key does not split at ":" into two).
  Result<StoredSession> take_up_stored_session(const db::Database& db);
  // The same with a missing entry as "Failed to retrieve tokens from keyring".
  Status ensure_session_restored(const db::Database& db);
  // As take_up_stored_session, after dropping a session in memory whose user auth_identity_key no
  // longer names (another instance of the program on the store signed out, or in as another user).
  // Runs before each sync run and each token refresh.
  Result<StoredSession> follow_stored_session(const db::Database& db);
  // The same with a missing entry as "Failed to retrieve tokens from keyring".
  Status ensure_session_follows_store(const db::Database& db);
  AuthStatus snapshot_auth_state() const;
  // Signs out in one step under the commit lock: deletes the signed-in user's tokens (nobody in
  // memory: those of the account auth_identity_key names), removes auth_identity_key while it still
  // names that account, then empties the slot. Another program on the store that signed in as
  // another account since keeps its sign-in. A command that overlaps it reads the session in memory
  // until the very end, so it sees the user signed in or signed out, never a key without tokens; a
  // sign-in that completes meanwhile commits before or after it, never between. An entry that is
  // already gone counts as deleted; a failure keeps the user signed in in memory. First tries again
  // to remove the tokens this store left behind.
  Status end_session(const db::Database& db);

  // Redeems the authorization code at the token endpoint, stores the tokens under the new
  // identity's key, writes that key to auth_identity_key and installs the session, in that order.
  // When the key cannot be written ("Failed to set metadata") the earlier session stays, and the
  // tokens just stored are deleted again unless the key names their account. Once the sign-in
  // stands, the tokens this store left behind earlier and those of another account signed in before
  // (in memory or on record) are deleted; a failure there is logged at warn, recorded to try again
  // at the next sign-in or sign-out, and does not undo the sign-in.
  Result<UserIdentity> exchange_code(std::string_view code, std::string_view code_verifier, const db::Database& db,
                                     std::stop_token stop = {});
  // The access token of `account`'s session, refreshed first when fewer than 300 seconds of it
  // remain. `account` is the identity key of whoever was signed in when the caller began its work
  // (nullopt: nobody), so work begun under one user never sends under another: "No active
  // authentication" unless that user is signed in in memory now. A renewed session of the same
  // user (a refresh, the same user signing in again) serves.
  //
  // A refresh first follows the store (follow_stored_session), so it renews only the session of the
  // user auth_identity_key names; and it keeps and installs its answer only while the key still
  // names that user once the answer is stored: tokens no key names could never be signed out of.
  Result<std::string> get_access_token(const db::Database& db, const std::optional<std::string>& account,
                                       std::stop_token stop = {});
  Result<std::string> refresh_access_token(const db::Database& db, const std::optional<std::string>& account,
                                           std::stop_token stop = {});

 private:
  struct SessionCopy {
    std::optional<AuthSession> session;
    uint64_t generation = 0;
  };
  SessionCopy copy_session() const;
  // The copy, its session left out unless it is `account`'s.
  SessionCopy copy_session_of(const std::optional<std::string>& account) const;
  // REQUIRES: commit_mutex_ is held.
  void replace_session(std::optional<AuthSession> session);

  // Constant after construction.
  const AuthConfig config_;
  const KeyringStore token_store_;
  const UnixClock clock_;
  const TokenEndpointSettings endpoint_;

  std::mutex commit_mutex_;
  mutable std::mutex mutex_;
  std::optional<AuthSession> session_;  // GUARDED_BY(mutex_); nobody is signed in at start
  uint64_t generation_ = 0;             // GUARDED_BY(mutex_)
};

// Codes, verifiers and refresh tokens travel only over https, or over http to this machine: fails
// with "OAuth authority must use https", the reason as its cause, for an authority whose token URL
// http::check_private_destination refuses.
Status check_authority(std::string_view authority);

// Builds the service from `config` with the Secret Service as its token store; touches neither
// the environment, the database nor the credential store.
std::shared_ptr<AuthManager> create_auth_manager(AuthConfig config);

}  // namespace vellumark::auth
