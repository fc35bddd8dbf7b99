/*
 * Checks the decisions behind plug-in calls: whether a pattern matches a text, whether a window
 * may make a call, and whether the opener may open an address. Patterns and calls run from tables,
 * one row per case, and the opener is checked in a single test. The call cases share one
 * authority, so a change to a grant there can alter the expected result of several rows.
 */
#include "platform/grants.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace platform {
namespace {

struct WildcardCase {
  const char* name;
  const char* pattern;
  const char* text;
  bool matches;
};

// A pattern has to cover the whole text. In StarsBacktrack, "*ab*ab" meets "xabyabab": if the
// second star takes just "y", the pattern ends with "ab" left over, so the star must grow to "yab"
// before the last "ab" fits.
const WildcardCase kWildcards[] = {
    {"ExactLabel", "main", "main", true},
    {"CaseSensitive", "main", "Main", false},
    {"WholeLabelOnly", "main", "main2", false},
    {"NoPrefixMatch", "main", "xmain", false},
    {"StarMatchesEmptyRun", "note-*", "note-", true},
    {"StarMatchesAnyRun", "note-*", "note-3f2a-9c/x", true},
    {"PrefixBeforeStarRequired", "note-*", "notes-1", false},
    {"StarInTheMiddle", "a*c", "abbbc", true},
    {"StarNeedsSuffix", "a*c", "abcd", false},
    {"StarsBacktrack", "*ab*ab", "xabyabab", true},
    {"QuestionMarkIsLiteral", "n?te", "note", false},
    {"UrlScope", "https://*", "https://example.com/a?b", true},
    {"UrlSchemeMustMatch", "https://*", "http://example.com", false},
    {"OnlyStar", "*", "", true},
    {"EmptyPatternEmptyText", "", "", true},
    {"EmptyPatternText", "", "a", false},
};

class Wildcard : public testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcard, MatchesWholeText) {
  const WildcardCase& c = GetParam();
  EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(Patterns, Wildcard, testing::ValuesIn(kWildcards), vellumark::testing_support::CaseName());

// Each entry holds a flag and a list of label patterns. With the flag true the entry serves local
// pages only; with false, as for the version call, it admits a remote page too.
Authority test_authority() {
  Authority authority;
  // Two separate entries for one call, of which one match is enough: "main" fits the first and
  // "note-abc" the second, while "main2" and "Main" fit neither and are refused.
  authority.allowed["plugin:window|close"] = {{true, {"main"}}, {true, {"note-*"}}};
  authority.allowed["plugin:window|start_dragging"] = {{true, {"note-*"}}};
  authority.allowed["plugin:opener|open_url"] = {{true, {"main"}}};
  authority.allowed["plugin:window|set_title"] = {{true, {"main", "note-*"}}};
  authority.allowed["plugin:app|version"] = {{false, {"*"}}};
  // The label note-locked fits both the allowed "note-*" and this denial, and the denial decides.
  // The label note-open fits the allowance alone and passes.
  authority.denied["plugin:window|set_title"] = {{true, {"note-locked"}}};
  return authority;
}

struct GrantCase {
  const char* name;
  const char* call;
  const char* label;
  // Whether the calling page is the application's own; the entry's flag is weighed against it.
  bool local;
  bool allowed;
};

const GrantCase kGrants[] = {
    {"MainClosesItself", "plugin:window|close", "main", true, true},
    {"NoteClosesItself", "plugin:window|close", "note-abc", true, true},
    {"NoteDragsItself", "plugin:window|start_dragging", "note-abc", true, true},
    {"MainMayNotDrag", "plugin:window|start_dragging", "main", true, false},
    {"BareNotePrefixHoldsNoteGrant", "plugin:window|start_dragging", "note-", true, true},
    {"MainOpensUrls", "plugin:opener|open_url", "main", true, true},
    {"NoteMayNotOpenUrls", "plugin:opener|open_url", "note-abc", true, false},
    {"LabelCaseMatters", "plugin:window|close", "Main", true, false},
    {"LabelWithSuffixHoldsNothing", "plugin:window|close", "main2", true, false},
    {"UnknownOperationRefused", "plugin:window|set_size", "main", true, false},
    {"CallNameCaseMatters", "plugin:window|Close", "main", true, false},
    {"RemotePageRefusedByLocalOnlyGrant", "plugin:window|close", "main", false, false},
    {"RemotePageAdmittedByOpenGrant", "plugin:app|version", "main", false, true},
    {"DeniedBeatsAllowed", "plugin:window|set_title", "note-locked", true, false},
    {"DenialIsPerLabel", "plugin:window|set_title", "note-open", true, true},
};

class Grants : public testing::TestWithParam<GrantCase> {};

TEST_P(Grants, DecideCall) {
  const GrantCase& c = GetParam();
  EXPECT_EQ(is_call_allowed(test_authority(), c.call, c.label, c.local), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Calls, Grants, testing::ValuesIn(kGrants), vellumark::testing_support::CaseName());

TEST(OpenerScope, AllowsOnlyListedSchemesAndDenialWins) {
  OpenerScope scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {"https://blocked.example/*"}};
  EXPECT_TRUE(opener_allows(scope, "https://login.example.com/authorize?x=1"));
  EXPECT_TRUE(opener_allows(scope, "mailto:someone@example.com"));
  EXPECT_TRUE(opener_allows(scope, "tel:+3212345"));
  EXPECT_FALSE(opener_allows(scope, "file:///etc/passwd"));
  EXPECT_FALSE(opener_allows(scope, "ftp://example.com/file"));
  EXPECT_FALSE(opener_allows(scope, "javascript:alert(1)"));
  EXPECT_FALSE(opener_allows(scope, "https://blocked.example/page"));
  // An empty scope refuses everything: an address needs a matching allow pattern, not merely the
  // lack of a denial.
  EXPECT_FALSE(opener_allows(OpenerScope{}, "https://example.com"));
}

}  // namespace
}  // namespace platform
