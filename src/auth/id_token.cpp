/*
 * Cuts the payload out of an ID token, decodes it and parses its claims, putting each step's own
 * message around a failure.
 */
#include "auth/id_token.h"

#include <algorithm>

#include "auth/pkce.h"

namespace vellumark::auth {

Result<IdTokenClaims> decode_id_token(std::string_view id_token) {
  if (std::count(id_token.begin(), id_token.end(), '.') != 2) return Error("Invalid ID token format");
  const size_t first = id_token.find('.');
  // Exactly two dots are certain here, so neither find misses: "aa.bbb.c" gives first 2, second 6
  // and a length of 3.
  const size_t second = id_token.find('.', first + 1);
  auto payload = base64url_decode(id_token.substr(first + 1, second - first - 1));
  if (!payload.ok()) return context("Failed to decode ID token payload", std::move(payload).error());
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto claims = read_id_token_claims(text);
  if (!claims.ok()) return context("Failed to parse ID token claims", std::move(claims).error());
  return claims;
}

}  // namespace vellumark::auth
