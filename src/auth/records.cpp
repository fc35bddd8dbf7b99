/*
 * Converts the sign-in records to and from JSON. Reading is driven by tables that tie each member
 * to its key, and json::read_whole applies them to the text. Writing builds an ordered_json by
 * hand, which keeps the keys in the order they are listed. AuthTokens goes both ways, so its table
 * and its writer have to agree.
 */
#include "auth/records.h"

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace vellumark::auth {
namespace {

using nlohmann::ordered_json;

// These key names must match those in write_stored_tokens, or entries already stored could not be
// read back. A new member needs a line in both places.
constexpr json::Field<AuthTokens> kAuthTokensFields[] = {
    json::field<&AuthTokens::access_token>("access_token"),
    json::field<&AuthTokens::refresh_token>("refresh_token"),
    json::field<&AuthTokens::id_token>("id_token"),
    json::field<&AuthTokens::expires_at>("expires_at"),
};
constexpr json::Record<AuthTokens> kAuthTokens{"AuthTokens", kAuthTokensFields};

constexpr json::Field<IdTokenClaims> kIdTokenClaimsFields[] = {
    json::field<&IdTokenClaims::tid>("tid"),
    json::field<&IdTokenClaims::oid>("oid"),
    json::field<&IdTokenClaims::email>("email"),
    json::field<&IdTokenClaims::name>("name"),
};
constexpr json::Record<IdTokenClaims> kIdTokenClaims{"IdTokenClaims", kIdTokenClaimsFields};

// This holds the lifetime `expires_in`, whereas AuthTokens holds the moment `expires_at`; the sum
// is made by the caller, not during reading.
constexpr json::Field<TokenResponse> kTokenResponseFields[] = {
    json::field<&TokenResponse::access_token>("access_token"),
    json::field<&TokenResponse::refresh_token>("refresh_token"),
    json::field<&TokenResponse::id_token>("id_token"),
    json::field<&TokenResponse::expires_in>("expires_in"),
};
constexpr json::Record<TokenResponse> kTokenResponse{"TokenResponse", kTokenResponseFields};

// An absent value becomes an explicit null, so the key is written either way.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

Result<std::string> write_stored_tokens(const AuthTokens& tokens) {
  // A braced list whose elements are all pairs starting with a string is taken by the library as
  // an object, not an array.
  const ordered_json value = {{"access_token", tokens.access_token},
                              {"refresh_token", tokens.refresh_token},
                              {"id_token", tokens.id_token},
                              {"expires_at", tokens.expires_at}};
  // dump() is strict by default and throws on bytes that are not UTF-8, which becomes an Error
  // here instead of leaving the function as an exception.
  try {
    return value.dump();
  } catch (const ordered_json::exception& error) {
    return Error(error.what());
  }
}

Result<AuthTokens> read_stored_tokens(std::string_view text) { return json::read_whole(text, kAuthTokens); }

Result<IdTokenClaims> read_id_token_claims(std::string_view text) { return json::read_whole(text, kIdTokenClaims); }

Result<TokenResponse> read_token_response(std::string_view text) { return json::read_whole(text, kTokenResponse); }

std::string write_identity(const UserIdentity& identity) {
  // The email and name may be absent and go through optional_text; tid and oid are plain strings.
  // The indent of -1 passed below selects the compact form.
  const ordered_json value = {{"tid", identity.tid},
                              {"oid", identity.oid},
                              {"email", optional_text(identity.email)},
                              {"name", optional_text(identity.name)}};
  // Identities come from strictly read JSON, so they are UTF-8; replace rather than throw anyway.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vellumark::auth
