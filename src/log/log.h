// The program's log: structured events with a level and a target, filtered per target.
//
// Targets are "::"-separated paths under the root target "notes_app". The filter comes from the
// environment variable VELLUMARK_LOG (see Filter::parse); without it only errors are written.
// Thread-safe: events may be logged from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vellumark::log {

enum class Level { trace, debug, info, warn, error };

namespace target {
inline constexpr std::string_view kApp = "notes_app";
inline constexpr std::string_view kDb = "notes_app::db";
inline constexpr std::string_view kMigrations = "notes_app::db::migrations";
inline constexpr std::string_view kSync = "notes_app::sync";
inline constexpr std::string_view kAuth = "notes_app::auth";
inline constexpr std::string_view kKeyring = "notes_app::auth::keyring_store";
inline constexpr std::string_view kPlatform = "notes_app::platform";
}  // namespace target

inline constexpr const char* kFilterVariable = "VELLUMARK_LOG";

// Which events pass, by target and level.
//
// Directives are comma-separated; each is a level alone ("info"), which sets the level for every
// target, or "target=level". A target directive covers that target and those below it on "::"
// boundaries ("notes_app=info" admits "notes_app::db", not "notes_appx"); the most specific
// directive that covers an event's target decides. A target no directive covers falls back to the
// bare level, else to errors only. Levels are trace, debug, info, warn, error and off, in any case.
// Directives that cannot be parsed are skipped; with none left, only errors pass.
class Filter {
 public:
  static Filter parse(std::string_view directives);
  static Filter errors_only() { return Filter(); }

  bool admits(Level level, std::string_view target) const;

 private:
  // The lowest level that passes; one above Level::error stands for "off".
  struct Directive {
    std::string target;
    int threshold;
  };
  int fallback_ = static_cast<int>(Level::error);
  std::vector<Directive> directives_;  // most specific (longest target) first
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
};
using Sink = std::function<void(const Event&)>;

// Installs the program's subscriber: the filter from VELLUMARK_LOG, one line per event on standard
// output ("2026-12-17T04:42:42.123456Z  INFO notes_app::db: message"), its level coloured on a
// terminal unless NO_COLOR is set to a non-empty value. Fails when a subscriber is already installed.
Status install_subscriber();

// Installs a subscriber that hands every event `filter` admits to `sink`. Fails when a subscriber
// is already installed.
Status install_subscriber(Filter filter, Sink sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace vellumark::log
