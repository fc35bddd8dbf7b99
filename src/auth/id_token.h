// The signed-in user's identity, read from the ID token the token endpoint returns.
#pragma once

#include <string_view>

#include "auth/records.h"
#include "base/result.h"

namespace vellumark::auth {

// Reads the claims of the token's middle piece. Neither the header nor the signature is looked at:
// the token comes straight from the token endpoint over TLS, in an exchange bound by PKCE.
// Fails with "Invalid ID token format" (not three pieces), "Failed to decode ID token payload" or
// "Failed to parse ID token claims". Pure; thread-safe.
Result<IdTokenClaims> decode_id_token(std::string_view id_token);

}  // namespace vellumark::auth
