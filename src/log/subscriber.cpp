/*
 * Keeps the process-wide log subscriber, a filter paired with a sink, and hands it the events that
 * pass. One mutex guards two slots: the installed subscriber, set at most once, and a capture that
 * wins while it is set. enabled() and write() each take the winner through current(), then ask its
 * filter with that mutex released. The install without arguments writes through a spdlog logger to
 * standard output; ScopedCapture collects events in memory instead.
 */
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "log/testing.h"

namespace vellumark::log {
namespace {

struct Subscriber {
  Filter filter;
  Sink sink;
};

std::mutex g_mutex;
std::shared_ptr<const Subscriber> g_installed;  // GUARDED_BY(g_mutex)
std::shared_ptr<const Subscriber> g_capture;    // GUARDED_BY(g_mutex); wins over g_installed

// The returned reference keeps the Subscriber alive after the lock is released, even if its slot
// is emptied meanwhile. Null when neither slot is set.
std::shared_ptr<const Subscriber> current() {
  std::lock_guard lock(g_mutex);
  return g_capture ? g_capture : g_installed;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

// "%*": the level as a word padded to five characters, as in " INFO" and "ERROR".
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Also the word for err and for any level the switch does not list.
    std::string_view word = "ERROR";
    switch (msg.level) {
      case spdlog::level::trace:
        word = "TRACE";
        break;
      case spdlog::level::debug:
        word = "DEBUG";
        break;
      case spdlog::level::info:
        word = " INFO";
        break;
      case spdlog::level::warn:
        word = " WARN";
        break;
      default:
        break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

std::shared_ptr<spdlog::logger> make_stdout_logger() {
  const char* no_color = std::getenv("NO_COLOR");
  auto mode = no_color != nullptr && no_color[0] != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before set_pattern(), which compiles the pattern at once. %^ and %$
  // limit the colour to the level word, and the literal Z is true only because the formatter works
  // in UTC.
  formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("vellumark", std::move(sink));
  logger->set_level(spdlog::level::trace);  // the filter has decided already
  // Each line is flushed as it is logged, because the _exit that ends the program leaves stdio
  // buffers unwritten.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

Status install_subscriber(Filter filter, Sink sink) {
  std::lock_guard lock(g_mutex);
  // Test and store share one lock, so only one of two racing callers succeeds. A live capture does
  // not count as installed.
  if (g_installed) return Error("a global log subscriber is already installed");
  g_installed = std::make_shared<const Subscriber>(Subscriber{std::move(filter), std::move(sink)});
  return ok_status();
}

Status install_subscriber() {
  const char* directives = std::getenv(kFilterVariable);
  Filter filter = directives != nullptr ? Filter::parse(directives) : Filter::errors_only();
  return install_subscriber(std::move(filter), [logger = make_stdout_logger()](const Event& event) {
    // The message is an argument, not the format, so braces in it print as they are.
    logger->log(to_spdlog(event.level), "{}: {}", event.target, event.message);
  });
}

bool enabled(Level level, std::string_view target) {
  auto subscriber = current();
  return subscriber && subscriber->filter.admits(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto subscriber = current();
  // The filter is asked again because write() can be called directly, and the subscriber may have
  // changed since enabled().
  if (subscriber && subscriber->filter.admits(level, target)) subscriber->sink(Event{level, target, message});
}

ScopedCapture::ScopedCapture(Filter filter) {
  auto sink = [this](const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back({event.level, std::string(event.target), std::string(event.message)});
  };
  std::lock_guard lock(g_mutex);
  g_capture = std::make_shared<const Subscriber>(Subscriber{std::move(filter), std::move(sink)});
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_mutex);
  // The slot is emptied, not put back to an earlier capture, so events go to g_installed again.
  g_capture.reset();
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> ScopedCapture::messages(Level level, std::string_view target) const {
  std::vector<std::string> found;
  for (const CapturedEvent& event : events()) {
    // The target must match exactly, unlike in Filter: asking for notes_app does not find
    // notes_app::db.
    if (event.level == level && event.target == target) found.push_back(event.message);
  }
  return found;
}

}  // namespace vellumark::log
