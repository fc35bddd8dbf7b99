/*
 * Turns a comma-separated list such as "warn,net=debug" into thresholds and decides by them which
 * events pass. Filter::parse() keeps one entry per target, longest target first, and a bare level
 * becomes the fallback. Filter::admits() depends on that order, since it stops at the first entry
 * covering the event's target.
 */
#include <algorithm>
#include <cctype>

#include "log/log.h"

namespace vellumark::log {
namespace {

std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Both ranges have an end, so lengths must match too: "warning" is not "warn". The casts matter
  // because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The threshold a level name stands for ("off" is above every level), or nullopt for no level name.
std::optional<int> parse_threshold(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", static_cast<int>(Level::trace)}, {"debug", static_cast<int>(Level::debug)},
      {"info", static_cast<int>(Level::info)},   {"warn", static_cast<int>(Level::warn)},
      {"error", static_cast<int>(Level::error)}, {"off", static_cast<int>(Level::error) + 1},
  };
  for (const auto& [name, threshold] : kNames) {
    if (equals_ignoring_case(text, name)) return threshold;
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// `target` covers `event_target` when they are equal or the event's target continues with "::".
bool covers(std::string_view target, std::string_view event_target) {
  if (!event_target.starts_with(target)) return false;
  // The "::" check keeps "net" from covering "network" while it still covers "net::http".
  return event_target.size() == target.size() || event_target.substr(target.size()).starts_with("::");
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  bool any_valid = false;
  std::optional<int> bare_threshold;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view directive = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (directive.empty()) continue;

    size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (auto threshold = parse_threshold(directive)) {
        bare_threshold = threshold;
        any_valid = true;
      }
      continue;
    }
    std::string_view name = trim(directive.substr(0, equals));
    auto threshold = parse_threshold(trim(directive.substr(equals + 1)));
    // A malformed directive, such as "=warn" or "net=loud", is dropped alone; the others still
    // count.
    if (name.empty() || !threshold || !std::all_of(name.begin(), name.end(), is_target_char)) continue;
    any_valid = true;
    // A later directive for the same target replaces an earlier one.
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == name; });
    filter.directives_.push_back({std::string(name), *threshold});
  }
  // Empty text ends here too, as does text in which no directive could be read.
  if (!any_valid) return errors_only();
  // The last bare level wins, wherever it stands. Without one, fallback_ keeps the value a new
  // Filter has.
  if (bare_threshold) filter.fallback_ = *bare_threshold;
  // With "net=warn,net::http=debug", "net::http" must come first, or "net" would decide for its
  // events as well.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::admits(Level level, std::string_view target) const {
  int threshold = fallback_;
  for (const Directive& directive : directives_) {
    if (covers(directive.target, target)) {
      threshold = directive.threshold;
      break;
    }
  }
  // "off" lies one above error, so an error event fails this comparison.
  return static_cast<int>(level) >= threshold;
}

}  // namespace vellumark::log
