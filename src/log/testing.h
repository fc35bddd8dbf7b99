// For tests: captures the events logged while it lives, whatever subscriber is installed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace vellumark::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
};

// While a capture lives, every event its filter admits goes to it instead of the installed
// subscriber. Captures do not nest.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter::parse("trace"));
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // The messages of the events at `level` for `target`.
  std::vector<std::string> messages(Level level, std::string_view target) const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;  // GUARDED_BY(mutex_)
};

}  // namespace vellumark::log
