// The conversation with the identity platform's token endpoint: the code exchange of a sign-in and
// the refresh of an expiring access token, as a public client proving the code with PKCE.
#include <algorithm>
#include <limits>
#include <vector>

#include "auth/auth_manager.h"
#include "auth/id_token.h"
#include "auth/named_tokens.h"
#include "db/repository.h"
#include "http/http.h"
#include "log/log.h"

namespace vellumark::auth {
namespace {

// The messages of one grant.
struct Grant {
  const char* send_failed;
  const char* refused;  // followed by the answer's body text
};
constexpr Grant kCodeGrant{"Failed to send token request", "Token request failed: "};
constexpr Grant kRefreshGrant{"Failed to send refresh token request", "Token refresh failed: "};

constexpr int64_t kRefreshMargin = 300;

std::string joined_scopes(const AuthConfig& config) {
  std::string scopes;
  for (size_t i = 0; i < config.scopes.size(); ++i) {
    if (i > 0) scopes += ' ';
    scopes += config.scopes[i];
  }
  return scopes;
}

std::string token_url(std::string_view authority) { return std::string(authority) + "/oauth2/v2.0/token"; }

Result<TokenResponse> request_tokens(const AuthConfig& config, const TokenEndpointSettings& settings,
                                     const Grant& grant, std::span<const http::FormField> fields,
                                     std::stop_token stop) {
  http::Request request;
  request.method = http::Method::kPost;
  request.url = token_url(config.authority);
  request.body = http::form_body(fields);
  request.connect_timeout = settings.connect_timeout;
  request.total_timeout = settings.total_timeout;
  if (Status allowed = check_authority(config.authority); !allowed.ok()) {
    return context(grant.send_failed, std::move(allowed).error());
  }

  auto response = http::send(request, std::move(stop));
  if (!response.ok()) return context(grant.send_failed, std::move(response).error());
  if (response->status < 200 || response->status > 299) {
    return Error(grant.refused + response->text().value_or(""));
  }
  if (response->body_error) return Error("Failed to parse token response", Error(*response->body_error));
  auto answer = read_token_response(response->body);
  if (!answer.ok()) return context("Failed to parse token response", std::move(answer).error());
  return answer;
}

// now + expires_in, or nullopt when the sum leaves the signed 64-bit range.
std::optional<int64_t> expiry(int64_t now, int64_t expires_in) {
  if (expires_in > 0 && now > std::numeric_limits<int64_t>::max() - expires_in) return std::nullopt;
  if (expires_in < 0 && now < std::numeric_limits<int64_t>::min() - expires_in) return std::nullopt;
  return now + expires_in;
}

}  // namespace

Status check_authority(std::string_view authority) {
  if (Status allowed = http::check_private_destination(token_url(authority)); !allowed.ok()) {
    return Error("OAuth authority must use https", std::move(allowed).error());
  }
  return ok_status();
}

Result<UserIdentity> AuthManager::exchange_code(std::string_view code, std::string_view code_verifier,
                                                const db::Database& db, std::stop_token stop) {
  const std::string scopes = joined_scopes(config_);
  const http::FormField fields[] = {
      {"client_id", config_.client_id},       {"grant_type", "authorization_code"}, {"code", code},
      {"redirect_uri", config_.redirect_uri}, {"code_verifier", code_verifier},     {"scope", scopes},
  };
  auto answer = request_tokens(config_, endpoint_, kCodeGrant, fields, std::move(stop));
  if (!answer.ok()) return std::move(answer).error();
  if (!answer->id_token) return Error("ID token not returned in initial auth");
  auto claims = decode_id_token(*answer->id_token);
  if (!claims.ok()) return std::move(claims).error();
  UserIdentity identity{std::move(claims->tid), std::move(claims->oid), std::move(claims->email),
                        std::move(claims->name)};
  const std::optional<int64_t> expires_at = expiry(clock_(), answer->expires_in);
  if (!expires_at) return Error("Failed to parse token response", Error("expires_in out of range"));
  AuthTokens tokens{std::move(answer->access_token), std::move(answer->refresh_token), std::move(*answer->id_token),
                    *expires_at};
  const std::string key = identity.key();

  std::lock_guard commit(commit_mutex_);
  // Who was signed in until now: in memory, and on record (the same account, unless no command has
  // taken the session up since the start).
  std::vector<std::string> earlier;
  if (const SessionCopy current = copy_session(); current.session) earlier.push_back(current.session->identity.key());
  auto on_record = db::get_metadata(db, kIdentityKeyName);
  if (on_record.ok() && on_record->has_value() && std::ranges::find(earlier, **on_record) == earlier.end()) {
    earlier.push_back(**on_record);
  }

  // The order of these steps, and the lock each takes, is the rule of named_tokens.h.
  VM_TRY(token_store_.store_tokens(key, tokens));
  if (Status named = name_account(db, key); !named.ok()) {
    // The entry just stored is referenced by nothing unless the key names it already.
    (void)keep_tokens_if_named(db, token_store_, key, "an unrecorded sign-in");
    return Error(named.error().message());
  }
  // Another program on the store may have deleted them between the two steps above, signing this
  // account out.
  if (Status again = token_store_.store_tokens(key, tokens); !again.ok()) {
    log::warn(log::target::kAuth, "Could not store the tokens of account {} again: {}", key, again.error().chain());
  }
  replace_session(AuthSession{identity, std::move(tokens)});
  remove_tokens_left_behind(db, token_store_);
  // The earlier account's tokens are named by nothing any more; left behind, no sign-out could reach
  // them.
  for (const std::string& account : earlier) {
    if (account != key) (void)keep_tokens_if_named(db, token_store_, account, "signed in before");
  }
  return identity;
}

AuthManager::SessionCopy AuthManager::copy_session_of(const std::optional<std::string>& account) const {
  SessionCopy copy = copy_session();
  if (copy.session && (!account || copy.session->identity.key() != *account)) copy.session.reset();
  return copy;
}

Result<std::string> AuthManager::get_access_token(const db::Database& db, const std::optional<std::string>& account,
                                                  std::stop_token stop) {
  const SessionCopy copy = copy_session_of(account);
  if (!copy.session) return Error("No active authentication");
  const int64_t expires_at = copy.session->tokens.expires_at;
  const int64_t now = clock_();
  if (expires_at >= now && expires_at - now >= kRefreshMargin) return copy.session->tokens.access_token;
  log::info(log::target::kAuth, "Access token expired or expiring soon, refreshing");
  return refresh_access_token(db, account, std::move(stop));
}

Result<std::string> AuthManager::refresh_access_token(const db::Database& db, const std::optional<std::string>& account,
                                                      std::stop_token stop) {
  auto stored = follow_stored_session(db);
  if (!stored.ok()) return std::move(stored).error();
  SessionCopy copy = copy_session_of(account);
  if (!copy.session) return Error("No active authentication");
  AuthSession& from = *copy.session;
  const std::string scopes = joined_scopes(config_);
  const http::FormField fields[] = {
      {"client_id", config_.client_id},
      {"grant_type", "refresh_token"},
      {"refresh_token", from.tokens.refresh_token},
      {"scope", scopes},
  };
  auto answer = request_tokens(config_, endpoint_, kRefreshGrant, fields, std::move(stop));
  if (!answer.ok()) return std::move(answer).error();
  const std::optional<int64_t> expires_at = expiry(clock_(), answer->expires_in);
  if (!expires_at) return Error("Failed to parse token response", Error("expires_in out of range"));
  AuthTokens tokens{std::move(answer->access_token), std::move(answer->refresh_token),
                    answer->id_token ? std::move(*answer->id_token) : from.tokens.id_token, *expires_at};
  const std::string key = from.identity.key();

  std::lock_guard commit(commit_mutex_);
  const SessionCopy current = copy_session_of(account);
  if (current.generation != copy.generation) {
    // Signed out, or signed in again, while the request was under way: that word stands, and
    // these tokens are dropped. A newer session of the same user already has fresh tokens.
    if (current.session) return current.session->tokens.access_token;
    return Error("No active authentication");
  }
  // Another program on the store may sign this user out, or another user in, while the request is
  // under way or while the answer is stored: the answer is kept only while the key names this user
  // once it is stored (named_tokens.h), and otherwise dropped, with the session.
  VM_TRY(token_store_.store_tokens(key, tokens));
  auto named = keep_tokens_if_named(db, token_store_, key, "refreshed after a sign-out");
  if (!named.ok()) return Error(named.error().message());
  if (!*named) {
    replace_session(std::nullopt);
    return Error("No active authentication");
  }
  std::string access_token = tokens.access_token;
  replace_session(AuthSession{std::move(from.identity), std::move(tokens)});
  return access_token;
}

}  // namespace vellumark::auth
