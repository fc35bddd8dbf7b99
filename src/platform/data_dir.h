// The application's data folder: where the note database and the web view's storage live.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/errors.h"

namespace platform {

// $XDG_DATA_HOME joined with `identifier`, else $HOME/.local/share joined with it. A variable
// that is unset, empty or not an absolute path does not count; when neither gives a folder the
// error is "unknown path". The folder is not created. Reads the environment: call it before other
// threads may change it.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

// The same for cached data: $XDG_CACHE_HOME, else $HOME/.cache, joined with `identifier`.
Result<std::filesystem::path> resolve_app_cache_dir(std::string_view identifier);

}  // namespace platform
