// The proof key of one sign-in attempt (RFC 7636, "S256"), its state value, and the address of the
// identity platform's authorization page.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/config.h"
#include "base/result.h"

namespace vellumark::auth {

// Fills the span from a cryptographically secure source; false when the source failed. There is
// no weaker fallback: a failed source fails the sign-in start.
using RandomSource = std::function<bool(std::span<unsigned char> bytes)>;
// OpenSSL's RAND_bytes, seeded from the operating system.
RandomSource system_random();

// base64url of RFC 4648 section 5, without "=".
std::string base64url_encode(std::span<const unsigned char> bytes);
// The strict decoder: only the 64 symbols, no padding, no length of 4n+1, and no bits set past the
// last whole byte.
Result<std::vector<unsigned char>> base64url_decode(std::string_view text);

// 32 random bytes as base64url: 43 characters. Used for the code verifier and the state.
Result<std::string> random_token(const RandomSource& random);
// base64url of SHA-256 over the verifier's bytes.
std::string code_challenge(std::string_view verifier);

struct AuthorizationRequest {
  std::string url;
  std::string code_verifier;
  std::string state;
};

// "{authority}/oauth2/v2.0/authorize?client_id=…&response_type=code&redirect_uri=…&response_mode=query
// &scope=…&code_challenge=…&code_challenge_method=S256&state=…", the authority as configured and the
// redirect URI as written in the settings. Draws the verifier first, then the state.
Result<AuthorizationRequest> build_authorization_url(const AuthConfig& config, const RandomSource& random);

}  // namespace vellumark::auth
