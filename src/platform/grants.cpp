/*
 * Decides which plug-in calls and URLs are permitted by matching wildcard patterns. A call name
 * selects its entries from a table, and an entry filters by page kind, then by window label. Both
 * public checks consult the deny side before the allow side, so whatever matches nothing is
 * refused.
 */
#include "platform/grants.h"

#include <algorithm>
#include <string>
#include <vector>

namespace platform {
namespace {

bool entry_admits(const GrantEntry& entry, std::string_view label, bool local_page) {
  // This holds for the denied table too: a local-only denial refuses nothing on a page that is not
  // local.
  if (entry.local_only && !local_page) return false;
  return std::ranges::any_of(entry.window_patterns,
                             [&](const std::string& pattern) { return wildcard_match(pattern, label); });
}

bool any_entry_admits(const std::map<std::string, std::vector<GrantEntry>, std::less<>>& table, std::string_view call,
                      std::string_view label, bool local_page) {
  auto it = table.find(call);
  if (it == table.end()) return false;
  return std::ranges::any_of(it->second,
                             [&](const GrantEntry& entry) { return entry_admits(entry, label, local_page); });
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last "*" seen and where in `text` its run would end.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching restarts behind it. With "*ab" on
      // "aab", "b" fails against the second "a", so t resumes at 1 and the match succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so "a*" matches "a" but "ab" does not.
  return p == pattern.size();
}

bool is_call_allowed(const Authority& authority, std::string_view call, std::string_view window_label,
                     bool local_page) {
  if (any_entry_admits(authority.denied, call, window_label, local_page)) return false;
  return any_entry_admits(authority.allowed, call, window_label, local_page);
}

bool opener_allows(const OpenerScope& scope, std::string_view url) {
  auto matches = [&](const std::string& pattern) { return wildcard_match(pattern, url); };
  if (std::ranges::any_of(scope.deny, matches)) return false;
  return std::ranges::any_of(scope.allow, matches);
}

}  // namespace platform
