#include "auth/auth_manager.h"

#include <chrono>

#include "auth/named_tokens.h"
#include "db/repository.h"

namespace vellumark::auth {
namespace {

// Splits the key at every colon; exactly two parts make an identity.
std::optional<UserIdentity> identity_from_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return UserIdentity{std::string(key.substr(0, colon)), std::string(key.substr(colon + 1)), std::nullopt,
                      std::nullopt};
}

}  // namespace

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string write_auth_status(const AuthStatus& status) {
  std::string text =
      status.is_authenticated ? R"({"is_authenticated":true,"identity":)" : R"({"is_authenticated":false,"identity":)";
  text += status.identity ? write_identity(*status.identity) : "null";
  text += R"(,"last_token_refresh":)";
  text += status.last_token_refresh ? std::to_string(*status.last_token_refresh) : "null";
  return text + "}";
}

AuthManager::AuthManager(AuthConfig config, KeyringStore token_store, UnixClock clock, TokenEndpointSettings endpoint)
    : config_(std::move(config)), token_store_(std::move(token_store)), clock_(std::move(clock)), endpoint_(endpoint) {}

AuthManager::SessionCopy AuthManager::copy_session() const {
  std::lock_guard lock(mutex_);
  return {session_, generation_};
}

void AuthManager::replace_session(std::optional<AuthSession> session) {
  std::optional<AuthSession> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::exchange(session_, std::move(session));
  ++generation_;
}

Result<StoredSession> AuthManager::take_up_stored_session(const db::Database& db) {
  const SessionCopy before = copy_session();
  if (before.session) return StoredSession::kSignedIn;

  auto key = db::get_metadata(db, kIdentityKeyName);
  if (!key.ok()) return Error(key.error().message());
  if (!key->has_value()) return StoredSession::kSignedOut;
  // The credential store is read before the key's form is checked.
  auto tokens = token_store_.find_tokens(**key);
  if (!tokens.ok()) return std::move(tokens).error();

  std::lock_guard commit(commit_mutex_);
  const SessionCopy now = copy_session();
  // Someone signed in or out meanwhile: theirs is the newer word. A sign-out that ran between the
  // two reads above left the key read and no tokens: signed out, not an entry gone.
  if (now.generation != before.generation) return now.session ? StoredSession::kSignedIn : StoredSession::kSignedOut;
  if (!tokens->has_value()) return StoredSession::kEntryGone;
  std::optional<UserIdentity> identity = identity_from_key(**key);
  if (!identity) return Error("Invalid identity key format");
  replace_session(AuthSession{std::move(*identity), std::move(**tokens)});
  return StoredSession::kSignedIn;
}

Result<StoredSession> AuthManager::follow_stored_session(const db::Database& db) {
  const SessionCopy before = copy_session();
  if (before.session) {
    auto key = db::get_metadata(db, kIdentityKeyName);
    if (!key.ok()) return Error(key.error().message());
    if (key->has_value() && **key == before.session->identity.key()) return StoredSession::kSignedIn;
    // Another instance of the program on this store signed out, or in as another user, since this
    // one took its session up. Kept, the session would send what the store's user does to the
    // account held here, and a refresh would store tokens that no key names.
    std::lock_guard commit(commit_mutex_);
    if (copy_session().generation == before.generation) replace_session(std::nullopt);
  }
  return take_up_stored_session(db);
}

namespace {

Status required(Result<StoredSession> stored) {
  if (!stored.ok()) return std::move(stored).error();
  if (*stored == StoredSession::kEntryGone) return Error("Failed to retrieve tokens from keyring", Error("no entry"));
  return ok_status();
}

}  // namespace

Status AuthManager::ensure_session_restored(const db::Database& db) { return required(take_up_stored_session(db)); }

Status AuthManager::ensure_session_follows_store(const db::Database& db) { return required(follow_stored_session(db)); }

AuthStatus AuthManager::snapshot_auth_state() const {
  std::lock_guard lock(mutex_);
  if (!session_) return {};
  return {true, session_->identity, session_->tokens.expires_at};
}

Status AuthManager::end_session(const db::Database& db) {
  std::lock_guard commit(commit_mutex_);
  remove_tokens_left_behind(db, token_store_);
  const SessionCopy current = copy_session();
  // Nobody in memory: the sign-out command took the session up just before and found its tokens gone,
  // or found nobody; the key as it reads now is what is signed out.
  std::optional<std::string> account;
  if (current.session) {
    account = current.session->identity.key();
  } else {
    auto key = db::get_metadata(db, kIdentityKeyName);
    if (!key.ok()) return Error(key.error().message());
    account = std::move(key).value();
  }
  if (account) {
    auto deleted = token_store_.delete_tokens_if_present(*account);
    if (!deleted.ok()) return std::move(deleted).error();
    // The slot is emptied last: until then a command that overlaps reads the session from memory and
    // never meets a key whose tokens are already gone.
    if (Status unnamed = unname_account(db, token_store_, *account); !unnamed.ok()) {
      return Error(unnamed.error().message());
    }
  }
  if (current.session) replace_session(std::nullopt);
  return ok_status();
}

std::shared_ptr<AuthManager> create_auth_manager(AuthConfig config) {
  return std::make_shared<AuthManager>(std::move(config), KeyringStore(std::string(kKeyringService)));
}

}  // namespace vellumark::auth
