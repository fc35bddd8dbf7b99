// The platform layer's events go to the program's log under the target "notes_app::platform".
#include "app/app.h"
#include "log/log.h"
#include "platform/log.h"

namespace vellumark::app {
namespace {

// There is no default case, so a compiler that checks switches over enums can point out a level
// added later.
log::Level level_of(platform::log::Level level) {
  switch (level) {
    case platform::log::Level::debug:
      return log::Level::debug;
    case platform::log::Level::info:
      return log::Level::info;
    case platform::log::Level::warn:
      return log::Level::warn;
    case platform::log::Level::error:
      return log::Level::error;
  }
  // Reached only by a value outside the four levels, which is logged as an error.
  return log::Level::error;
}

bool enabled(platform::log::Level level) { return log::enabled(level_of(level), log::target::kPlatform); }

void write(platform::log::Level level, std::string_view message) {
  log::write(level_of(level), log::target::kPlatform, message);
}

// Has static storage, so the pointer handed to set_sink stays valid as long as the process runs.
constexpr platform::log::Sink kPlatformLog{enabled, write};

}  // namespace

// run() calls this after installing the log's subscriber.
void install_platform_log() { platform::log::set_sink(&kPlatformLog); }

}  // namespace vellumark::app
