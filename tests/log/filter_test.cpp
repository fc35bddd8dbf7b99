/*
 * Checks which events a Filter lets through, given comma-separated directives, a level and a
 * target. Each row of the table is parsed afresh and asked about one event. The rows fix the
 * rules: a directive is a bare level or target=level, the most specific covering target decides
 * whatever the order, and where no directive covers a target, errors still pass.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/case_name.h"

namespace vellumark::log {
namespace {

struct FilterCase {
  const char* name;
  const char* directives;
  Level level;
  const char* target;
  bool admitted;
  VELLUMARK_PRINT_AS_NAME(FilterCase)
};

// A target covers itself and the names below it after ::, so notes_app covers notes_app::db but
// not notes_appx. Directives that do not parse are dropped singly: in
// notes_app=loud,notes_app::db=info the second still counts. Spaces around names and levels are
// ignored, yet a space inside a target spoils it. With " notes_app = info , warn " an info event
// for notes_app::db passes, because the target beats the bare warn.
const FilterCase kCases[] = {
    {"EmptyAdmitsErrors", "", Level::error, "notes_app", true},
    {"EmptyRefusesWarnings", "", Level::warn, "notes_app::db", false},
    {"GarbageOnlyMeansErrorsOnly", "loud,=info,notes_app=chatty", Level::info, "notes_app", false},
    {"GarbageOnlyStillAdmitsErrors", "loud", Level::error, "notes_app", true},
    {"BareLevelCoversEveryTarget", "info", Level::info, "notes_app::sync", true},
    {"BareLevelRefusesLower", "info", Level::debug, "notes_app", false},
    {"LevelNamesIgnoreCase", "WARN", Level::warn, "notes_app", true},
    {"TargetCoversItself", "notes_app=info", Level::info, "notes_app", true},
    {"TargetCoversChildren", "notes_app=info", Level::info, "notes_app::db::migrations", true},
    {"TargetStopsAtNameBoundary", "notes_app=info", Level::info, "notes_appx", false},
    {"TargetDoesNotCoverParent", "notes_app::db=info", Level::info, "notes_app", false},
    {"UncoveredTargetKeepsErrors", "notes_app::db=info", Level::error, "notes_app::sync", true},
    {"MostSpecificWinsQuieter", "notes_app=debug,notes_app::db=error", Level::info, "notes_app::db", false},
    {"MostSpecificWinsLouder", "notes_app::db=debug,notes_app=error", Level::debug, "notes_app::db::migrations", true},
    {"TargetBeatsBareLevel", "trace,notes_app::auth=error", Level::info, "notes_app::auth", false},
    {"BareLevelForOthers", "trace,notes_app::auth=error", Level::trace, "notes_app::sync", true},
    {"OffSilencesErrors", "notes_app=off", Level::error, "notes_app::db", false},
    {"LaterDirectiveForSameTargetWins", "notes_app=error,notes_app=info", Level::info, "notes_app", true},
    {"SpacesAroundDirectives", " notes_app = info , warn ", Level::info, "notes_app::db", true},
    {"UnparsableSkippedOthersKept", "notes_app=loud,notes_app::db=info", Level::info, "notes_app::db", true},
    {"UnparsableTargetSkipped", "notes app=info", Level::info, "notes app", false},
};

class FilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Admits) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::parse(c.directives).admits(c.level, c.target), c.admitted)
      << "directives \"" << c.directives << "\", target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(Directives, FilterTable, testing::ValuesIn(kCases), testing_support::CaseName());

}  // namespace
}  // namespace vellumark::log
