// The sign-in settings, read from the environment with built-in defaults.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumark::auth {

struct AuthConfig {
  std::string client_id;
  std::string authority;              // joined with the endpoint paths as it stands
  std::string redirect_uri;           // checked only when a sign-in starts
  std::array<std::string, 5> scopes;  // "openid", "profile", "email", "offline_access", the notes API scope
};

inline constexpr std::string_view kDefaultApiScope = "api://0bda73ed-b79f-496b-9652-86aa7e8c50bf/Notes.ReadWrite";
inline constexpr std::string_view kDefaultClientId = "33fae140-9e0f-42cd-a520-0f199ea4ae23";
inline constexpr std::string_view kDefaultAuthority = "https://login.microsoftonline.com/common";
inline constexpr std::string_view kDefaultRedirectUri = "http://localhost:8765/auth/callback";

// The variable's value when it counts, else the default when that counts, else the error
// "{name} is not configured". A value counts when it is valid UTF-8, is not empty once Unicode
// white space is trimmed from both ends, and does not itself start with "your-" (placeholders of a
// settings template); it is returned untrimmed. Reads the environment at every call.
Result<std::string> env_or_default(const char* name, std::optional<std::string_view> fallback);

// Reads VITE_NOTES_API_SCOPE, VITE_ENTRA_CLIENT_ID, VITE_ENTRA_AUTHORITY and
// VITE_OAUTH_REDIRECT_URI, in that order; the first that fails ends the read with its error.
Result<AuthConfig> load_auth_config();

}  // namespace vellumark::auth
