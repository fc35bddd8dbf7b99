/*
 * Forwards events to one process-wide sink through an atomic pointer.
 */
#include "platform/log.h"

#include <atomic>

namespace platform::log {
namespace {

std::atomic<const Sink*> g_sink{nullptr};

}  // namespace

void set_sink(const Sink* sink) { g_sink.store(sink); }

bool enabled(Level level) {
  // One load, so the null check and the call use the same sink.
  const Sink* sink = g_sink.load();
  return sink != nullptr && sink->enabled(level);
}

void write(Level level, std::string_view message) {
  if (const Sink* sink = g_sink.load()) sink->write(level, message);
}

}  // namespace platform::log
