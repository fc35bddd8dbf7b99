/*
 * Resolves each sign-in setting from an environment variable or its built-in default, holding both
 * to the same test, and gives up at the first setting that has neither.
 */
#include "auth/config.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

namespace vellumark::auth {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether anything but Unicode white space is left of valid UTF-8 `text`.
bool has_content(std::string_view text) {
  while (!text.empty()) {
    // Steps by whole sequences, since white space such as U+00A0 takes two bytes in UTF-8.
    const size_t length = utf8_sequence_length(text);
    if (!is_white_space(decode_utf8(text.substr(0, length)))) return true;
    text.remove_prefix(length);
  }
  return false;
}

// The order matters: has_content decodes without checking, so validity has to be settled before it
// runs.
bool counts(std::string_view value) {
  return is_valid_utf8(value) && has_content(value) && !value.starts_with("your-");
}

}  // namespace

Result<std::string> env_or_default(const char* name, std::optional<std::string_view> fallback) {
  // An unset, blank or placeholder variable falls through to the default instead of failing:
  // "your-client-id" is passed over this way. The value is copied because a later change to the
  // environment may overwrite getenv's storage.
  if (const char* value = std::getenv(name); value != nullptr && counts(value)) return std::string(value);
  if (fallback && counts(*fallback)) return std::string(*fallback);
  return Error(fmt::format("{} is not configured", name));
}

Result<AuthConfig> load_auth_config() {
  auto scope = env_or_default("VITE_NOTES_API_SCOPE", kDefaultApiScope);
  if (!scope.ok()) return std::move(scope).error();
  auto client_id = env_or_default("VITE_ENTRA_CLIENT_ID", kDefaultClientId);
  if (!client_id.ok()) return std::move(client_id).error();
  auto authority = env_or_default("VITE_ENTRA_AUTHORITY", kDefaultAuthority);
  if (!authority.ok()) return std::move(authority).error();
  auto redirect_uri = env_or_default("VITE_OAUTH_REDIRECT_URI", kDefaultRedirectUri);
  if (!redirect_uri.ok()) return std::move(redirect_uri).error();
  // Values are moved out only once all four reads have succeeded, so a caller never gets a partly
  // filled configuration.
  return AuthConfig{std::move(client_id).value(),
                    std::move(authority).value(),
                    std::move(redirect_uri).value(),
                    {"openid", "profile", "email", "offline_access", std::move(scope).value()}};
}

}  // namespace vellumark::auth
