/*
 * Pins down which calls each window may make according to the table that build_authority returns.
 * Several tests walk the whole table and compare its names, order, counts and repeats with fixed
 * values, so an added or lost call shows up as a changed number. The parameterised test asks
 * single questions instead, a window label and a call, and answers them with a small matcher kept
 * here. The table is built once and only read, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "support/case_name.h"

namespace vellumark::config {
namespace {

using platform::Authority;
using platform::GrantEntry;

// Built on the first call and shared from then on. The reference stays valid for the whole run, so
// callers may keep pointers and iterators into the table.
const Authority& authority() {
  static const Authority kAuthority = build_authority();
  return kAuthority;
}

// Whole-label wildcard match, "*" any run: the platform's rule, kept tiny for these checks.
bool matches(std::string_view pattern, std::string_view label) {
  // Once the pattern is used up, the label must be too. This makes the match cover the whole
  // label: "main" against "mainx" ends here with "x" left and fails.
  if (pattern.empty()) return label.empty();
  if (pattern[0] == '*') {
    // Tries each length for the star, from nothing to the rest of the label. For "note-*" against
    // "note-", five characters match one by one, then the star takes an empty run and the match
    // succeeds.
    for (size_t skip = 0; skip <= label.size(); ++skip) {
      if (matches(pattern.substr(1), label.substr(skip))) return true;
    }
    return false;
  }
  // The emptiness check must come first, since label[0] may not be read on an empty view.
  return !label.empty() && pattern[0] == label[0] && matches(pattern.substr(1), label.substr(1));
}

// A call missing from the table is refused, and a matching pattern counts only on an entry marked
// local. The denied list is not consulted, which is enough only while it is empty, as another test
// requires.
bool allowed(std::string_view call, std::string_view label) {
  const auto found = authority().allowed.find(call);
  if (found == authority().allowed.end()) return false;
  for (const GrantEntry& entry : found->second) {
    for (const std::string& pattern : entry.window_patterns) {
      if (entry.local_only && matches(pattern, label)) return true;
    }
  }
  return false;
}

// The window pattern of each entry of a call, in order.
std::vector<std::string> patterns_of(std::string_view call) {
  std::vector<std::string> out;
  // The call must be in the table, because the result of find is used unchecked. The callers pass
  // names they have just read from it.
  for (const GrantEntry& entry : authority().allowed.find(call)->second) {
    out.insert(out.end(), entry.window_patterns.begin(), entry.window_patterns.end());
  }
  return out;
}

TEST(Authority, CallNamesAreWellFormedAndInByteOrder) {
  // The same total follows from the split between windows, 95 + 49 + 1, and from the sum of the
  // counts per module.
  ASSERT_EQ(authority().allowed.size(), 145u);
  const std::regex form(R"(plugin:[a-z]+\|[a-z_]+)");
  std::string previous;
  for (const auto& [call, entries] : authority().allowed) {
    EXPECT_TRUE(std::regex_match(call, form)) << call;
    // The first name is compared with an empty string, which sorts before any other. Because the
    // comparison is strict, a repeated name would fail as well as a misplaced one.
    EXPECT_LT(previous.compare(call), 0) << previous << " before " << call;  // char_traits compares bytes unsigned
    previous = call;
  }
}

TEST(Authority, EveryEntryIsLocalWithOneKnownPatternLibraryWindowFirst) {
  for (const auto& [call, entries] : authority().allowed) {
    ASSERT_FALSE(entries.empty()) << call;
    // Set at the first note entry and kept for the rest of the call, so "main", "note-*", "note-*"
    // passes while "note-*", "main" fails.
    bool seen_note = false;
    for (const GrantEntry& entry : entries) {
      EXPECT_TRUE(entry.local_only) << call;
      // Stops the test unless there is exactly one pattern, as the next line reads the first
      // without checking.
      ASSERT_EQ(entry.window_patterns.size(), 1u) << call;
      const std::string& pattern = entry.window_patterns[0];
      EXPECT_TRUE(pattern == "main" || pattern == "note-*") << call << ": " << pattern;
      if (pattern == "note-*") seen_note = true;
      EXPECT_FALSE(seen_note && pattern == "main") << call << ": a library window entry after a note entry";
    }
  }
}

TEST(Authority, SplitBetweenTheTwoKindsOfWindow) {
  int both = 0, main_only = 0, note_only = 0, main_capability = 0, note_capability = 0;
  std::vector<std::string> note_only_calls;
  for (const auto& [call, entries] : authority().allowed) {
    const std::vector<std::string> patterns = patterns_of(call);
    // Counting above zero folds repeats together, so a call with two "main" entries still adds one
    // to the totals.
    const bool main = std::count(patterns.begin(), patterns.end(), "main") > 0;
    const bool note = std::count(patterns.begin(), patterns.end(), "note-*") > 0;
    main_capability += main;
    note_capability += note;
    if (main && note) ++both;
    if (main && !note) ++main_only;
    if (!main && note) note_only_calls.push_back(call);
  }
  note_only = static_cast<int>(note_only_calls.size());
  // The totals must agree with each other: 95 + 49 = 144 calls for the library window and 95 + 1 =
  // 96 for notes.
  EXPECT_EQ(both, 95);
  EXPECT_EQ(main_only, 49);
  EXPECT_EQ(note_only, 1);
  EXPECT_EQ(note_only_calls, std::vector<std::string>{"plugin:window|start_dragging"});
  EXPECT_EQ(main_capability, 144);
  EXPECT_EQ(note_capability, 96);
}

TEST(Authority, CallsPerModule) {
  std::map<std::string, int> per_module;
  for (const auto& [call, entries] : authority().allowed) {
    // "plugin:" is 7 characters long, so the module runs from position 7 up to the bar. In
    // "plugin:window|close" the bar is at 13, and 13 - 7 = 6 characters give "window".
    ++per_module[call.substr(7, call.find('|') - 7)];
  }
  const std::map<std::string, int> expected = {
      {"app", 8},       {"dialog", 3},        {"event", 4},  {"fs", 10},     {"http", 5},    {"image", 5},
      {"menu", 22},     {"notification", 16}, {"opener", 2}, {"os", 7},      {"path", 8},    {"process", 2},
      {"resources", 1}, {"shell", 1},         {"tray", 12},  {"webview", 4}, {"window", 35},
  };
  EXPECT_EQ(per_module, expected);
}

// A call reaching a window through two permissions of its grant keeps both entries; no other call
// has a repeated entry.
TEST(Authority, RepeatedEntries) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"plugin:dialog|open", {"main", "main"}},
      {"plugin:dialog|save", {"main", "main"}},
      {"plugin:fs|exists", {"main", "main"}},
      {"plugin:fs|read_file", {"main", "main"}},
      {"plugin:notification|is_permission_granted", {"main", "main"}},
      {"plugin:notification|request_permission", {"main", "main"}},
      {"plugin:notification|show", {"main", "main"}},
      {"plugin:os|platform", {"main", "main"}},
      {"plugin:os|version", {"main", "main"}},
      {"plugin:process|exit", {"main", "main"}},
      {"plugin:shell|open", {"main", "main"}},
      {"plugin:window|outer_position", {"main", "note-*", "note-*"}},
      {"plugin:window|outer_size", {"main", "note-*", "note-*"}},
  };
  std::map<std::string, std::vector<std::string>> repeated;
  for (const auto& [call, entries] : authority().allowed) {
    const std::vector<std::string> patterns = patterns_of(call);
    // A set drops duplicates, so a smaller set means a repeat. "main", "note-*", "note-*" gives 2
    // against 3 and is recorded, while "main", "note-*" gives 2 against 2 and is not.
    if (std::set<std::string>(patterns.begin(), patterns.end()).size() != patterns.size()) {
      repeated[call] = patterns;
    }
  }
  EXPECT_EQ(repeated, expected);
}

TEST(Authority, NothingDeniedAndTheOpenersScope) {
  EXPECT_TRUE(authority().denied.empty());
  // The lists are compared as vectors, so the order of the patterns counts too.
  EXPECT_EQ(authority().opener.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(authority().opener.deny.empty());
}

// The last field is the expected answer, not an input.
struct CallCase {
  const char* name;
  const char* label;
  const char* call;
  bool allowed;
};

// Refusals come in two kinds: a call that is not in the table at all, such as "get_note", and one
// granted only to the other kind of window, such as start_dragging asked for by "main".
const CallCase kCalls[] = {
    // What the page's bridge and views call.
    {"LibraryListens", "main", "plugin:event|listen", true},
    {"LibraryUnlistens", "main", "plugin:event|unlisten", true},
    {"LibraryOpensUrl", "main", "plugin:opener|open_url", true},
    {"NoteListens", "note-abc", "plugin:event|listen", true},
    {"NoteUnlistens", "note-abc", "plugin:event|unlisten", true},
    {"NoteEmits", "note-abc", "plugin:event|emit", true},
    {"NoteEmitsTo", "note-abc", "plugin:event|emit_to", true},
    {"NoteOuterPosition", "note-abc", "plugin:window|outer_position", true},
    {"NoteOuterSize", "note-abc", "plugin:window|outer_size", true},
    {"NoteScaleFactor", "note-abc", "plugin:window|scale_factor", true},
    {"NoteCloses", "note-abc", "plugin:window|close", true},
    {"NoteStartsDragging", "note-abc", "plugin:window|start_dragging", true},
    {"LibraryCloses", "main", "plugin:window|close", true},
    {"LibraryOuterSize", "main", "plugin:window|outer_size", true},
    // Refusals.
    {"NoteSetsTitle", "note-abc", "plugin:window|set_title", false},
    {"NoteCreatesWindow", "note-abc", "plugin:window|create", false},
    {"NoteOpensUrl", "note-abc", "plugin:opener|open_url", false},
    {"NoteExitsProcess", "note-abc", "plugin:process|exit", false},
    {"LibraryStartsDragging", "main", "plugin:window|start_dragging", false},
    {"UnknownOperation", "main", "plugin:window|not_an_operation", false},
    {"HostNameNotGranted", "main", "plugin:os|hostname", false},
    {"OwnCommandNotInTable", "main", "get_note", false},
    // Labels match whole and case-sensitively.
    {"BareNotePrefixIsANote", "note-", "plugin:window|close", true},
    {"BareNotePrefixDrags", "note-", "plugin:window|start_dragging", true},
    {"CapitalisedMain", "Main", "plugin:event|listen", false},
    {"MainWithMore", "mainx", "plugin:event|listen", false},
    {"MainAsPrefix", "main-2", "plugin:event|listen", false},
    {"CapitalisedNote", "Note-abc", "plugin:window|close", false},
    {"NoteWithoutDash", "note", "plugin:window|close", false},
    {"EmptyLabel", "", "plugin:event|listen", false},
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.label << " calling " << c.call; }

class CallCheck : public testing::TestWithParam<CallCase> {};

TEST_P(CallCheck, AllowedOnlyThroughAMatchingGrant) {
  const CallCase& c = GetParam();
  // Comparing for equality catches a lost grant as well as one that reaches too far.
  EXPECT_EQ(allowed(c.call, c.label), c.allowed) << c.label << " calling " << c.call;
}

INSTANTIATE_TEST_SUITE_P(Windows, CallCheck, testing::ValuesIn(kCalls), testing_support::CaseName());

}  // namespace
}  // namespace vellumark::config
