// The sign-in's records: the tokens kept in the credential store, the signed-in user's identity,
// what the ID token and the token endpoint give, and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumark::auth {

// One user's tokens; stored whole as JSON in the credential store.
struct AuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  int64_t expires_at = 0;  // Unix seconds
  bool operator==(const AuthTokens&) const = default;
};

// Who is signed in. Rebuilt from the identity key alone, email and name are absent.
struct UserIdentity {
  std::string tid;
  std::string oid;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool operator==(const UserIdentity&) const = default;

  // The tenant id, a colon and the object id: the credential-store account and the value of
  // auth_identity_key.
  std::string key() const { return tid + ":" + oid; }
};

// The claims read from the ID token's payload.
struct IdTokenClaims {
  std::string tid;
  std::string oid;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// The token endpoint's answer to either grant.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  int64_t expires_in = 0;
};

// The stored form: {"access_token":…,"refresh_token":…,"id_token":…,"expires_at":…}, compact, keys
// in that order. Fails only on text that is not UTF-8.
Result<std::string> write_stored_tokens(const AuthTokens& tokens);
// Reads the stored form (an object in any key order, or an array of the four values); the error is
// the JSON reader's description.
Result<AuthTokens> read_stored_tokens(std::string_view text);

Result<IdTokenClaims> read_id_token_claims(std::string_view text);
Result<TokenResponse> read_token_response(std::string_view text);

// {"tid":…,"oid":…,"email":…|null,"name":…|null}, compact.
std::string write_identity(const UserIdentity& identity);

}  // namespace vellumark::auth
