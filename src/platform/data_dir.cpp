/*
 * Builds per-application data and cache folder paths from environment variables, falling back to a
 * folder below HOME.
 */
#include "platform/data_dir.h"

#include <cstdlib>
#include <optional>

namespace platform {
namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  std::filesystem::path path(value);
  // A relative value counts as unset: with XDG_DATA_HOME "data" and HOME "/home/u", the data base
  // is "/home/u/.local/share".
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Result<std::filesystem::path> resolve(const char* variable, const char* below_home, std::string_view identifier) {
  std::optional<std::filesystem::path> base = absolute_from_env(variable);
  if (!base) {
    std::optional<std::filesystem::path> home = absolute_from_env("HOME");
    if (!home) return Error("unknown path");
    base = *home / below_home;
  }
  // The identifier must be relative, because joining an absolute path with "/" would replace the
  // base.
  return *base / identifier;
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  return resolve("XDG_DATA_HOME", ".local/share", identifier);
}

Result<std::filesystem::path> resolve_app_cache_dir(std::string_view identifier) {
  return resolve("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace platform
