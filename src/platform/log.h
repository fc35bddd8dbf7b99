// The platform's own events: a refused call, a page file not found, a window made or gone. The
// platform keeps no log of its own: the program installs a sink that writes these events to its
// log, under a target of its choosing. Without a sink they are dropped.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace platform::log {

enum class Level { debug, info, warn, error };

// Where events go. `enabled` tells whether an event at `level` would be written, so that nothing is
// formatted in vain; `write` writes one. Both are called from any thread.
struct Sink {
  bool (*enabled)(Level level);
  void (*write)(Level level, std::string_view message);
};

// Installs `sink` for the whole process (nullptr: drop every event). `sink` must outlive every
// thread that may log; a static object is meant.
void set_sink(const Sink* sink);

bool enabled(Level level);
void write(Level level, std::string_view message);

template <class... Args>
void event(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  event(Level::debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  event(Level::info, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  event(Level::warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  event(Level::error, format, std::forward<Args>(args)...);
}

}  // namespace platform::log
