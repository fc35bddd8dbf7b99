#include "sync/versions.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/db_fixture.h"
#include "db/repository.h"
#include "support/case_name.h"

namespace vellumark::sync::versions {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(Versions, ASaveLeavesOneMoreWrappingAsA32BitInteger) {
  EXPECT_EQ(after_save(1), 2);
  EXPECT_EQ(after_save(-1), 0);
  EXPECT_EQ(after_save(kMax), kMin);
}

struct ToSendCase {
  const char* name;
  std::optional<db::SyncVersion> record;
  int32_t entry_version;
  int32_t expected;  // carried is always 100
  VELLUMARK_PRINT_AS_NAME(ToSendCase)
};

// S is 9 throughout; the entry carries 100.
const ToSendCase kToSendCases[] = {
    {"NoRecord", std::nullopt, 4, 100},
    {"NothingPushed", db::SyncVersion{"n", 9, std::nullopt, {}}, 4, 100},
    {"MadeFromThePushedVersion", db::SyncVersion{"n", 9, 4, {}}, 4, 9},
    {"MadeFromTheVersionThePushedSaveLeft", db::SyncVersion{"n", 9, 4, {}}, 5, 9},
    {"MadeFromAnOlderView", db::SyncVersion{"n", 9, 4, {}}, 3, 100},
    {"MadeFromALaterView", db::SyncVersion{"n", 9, 4, {}}, 6, 100},
    {"AcrossTheWrap", db::SyncVersion{"n", 9, kMax, {}}, kMin, 9},
    {"NotAcrossTheWrapTheOtherWay", db::SyncVersion{"n", 9, kMin, {}}, kMax, 100},
};

class ToSend : public testing::TestWithParam<ToSendCase> {};

TEST_P(ToSend, OnlyAnEntryThatFollowsThisDevicesOwnChangeGoesWithTheServicesVersion) {
  EXPECT_EQ(to_send(GetParam().record, GetParam().entry_version, 100), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToSend, testing::ValuesIn(kToSendCases), testing_support::CaseName());

TEST(Versions, OnlyTheVeryVersionSeenOfTheLifeSeenIsCurrent) {
  const std::string first = "2026-01-01T00:00:00+00:00";
  const std::string again = "2026-03-01T00:00:00+00:00";
  const db::SyncVersion seen{"n", 3, std::nullopt, first};
  EXPECT_TRUE(is_current(&seen, {3, first}));
  EXPECT_FALSE(is_current(&seen, {4, first}));
  EXPECT_FALSE(is_current(&seen, {1, again})) << "a note created again starts at 1";
  EXPECT_FALSE(is_current(&seen, {3, again})) << "created again and edited back to the version seen";
  EXPECT_TRUE(is_current(&seen, {3, std::nullopt})) << "an answer that does not say is judged by its version";
  const db::SyncVersion from_before{"n", 3, std::nullopt, std::nullopt};
  EXPECT_TRUE(is_current(&from_before, {3, again})) << "a record kept before creation times were";
  EXPECT_FALSE(is_current(nullptr, {1, first}));
}

class VersionRecords : public db::DbTest {};

TEST_F(VersionRecords, OwnChangeSeenAndForgotten) {
  db().locked([](db::Connection& c) {
    const std::string life = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(record_own_change(c, "n", {7, life}, 6).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 7, 6, life}));
    ASSERT_TRUE(record_seen(c, "n", {8, life}).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 8, std::nullopt, life}));
    ASSERT_TRUE(record_own_change(c, "n", {9, std::nullopt}, 8).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 9, 8, std::nullopt}))
        << "an answer that did not say leaves no creation time of an earlier answer";
    ASSERT_TRUE(record_seen(c, "n", {9, life}).ok());
    ASSERT_TRUE(forget(c, "n").ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), std::nullopt);
    ASSERT_TRUE(record_seen(c, "n", {1, std::nullopt}).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 1, std::nullopt, std::nullopt}))
        << "forgetting the note took its creation time too";
  });
}

TEST_F(VersionRecords, AnOverwriteCountOnlyRisesAndOutlivesItsNote) {
  db().locked([](db::Connection& c) {
    EXPECT_EQ(*overwrite_count(c, "n"), 0);
    ASSERT_TRUE(count_overwrite(c, "n").ok());
    ASSERT_TRUE(count_overwrite(c, "n").ok());
    EXPECT_EQ(*overwrite_count(c, "n"), 2);
    EXPECT_EQ(*overwrite_count(c, "other"), 0);
    ASSERT_TRUE(forget(c, "n").ok());
    EXPECT_EQ(*overwrite_count(c, "n"), 2) << "forgetting the note keeps its count";
  });
}

TEST_F(VersionRecords, ANotePutBackCountsOnlyWhenItHadALifeHere) {
  db().locked([](db::Connection& c) {
    ASSERT_TRUE(count_put_back(c, "new").ok());
    EXPECT_EQ(*db::get_overwrite_count(c, "new"), std::nullopt) << "another device's new note: no window had it";

    ASSERT_TRUE(record_seen(c, "deleted-here", {3, std::nullopt}).ok());
    ASSERT_TRUE(count_put_back(c, "deleted-here").ok());
    EXPECT_EQ(*overwrite_count(c, "deleted-here"), 1) << "removed here while the service kept it";

    ASSERT_TRUE(record_seen(c, "gone", {3, std::nullopt}).ok());
    ASSERT_TRUE(forget(c, "gone").ok());
    ASSERT_TRUE(count_put_back(c, "gone").ok());
    EXPECT_EQ(*overwrite_count(c, "gone"), 1) << "deleted everywhere, then made again elsewhere";
  });
}

struct BehindCase {
  const char* name;
  std::optional<WindowView> view;
  int32_t overwrites;  // the note's count now
  bool behind;
  VELLUMARK_PRINT_AS_NAME(BehindCase)
};

const BehindCase kBehindCases[] = {
    {"NoViewLoadedHere", std::nullopt, 3, false},
    {"LoadedTheNoteAsItStands", WindowView{3}, 3, false},
    {"LoadedBeforeTheSyncWroteOverIt", WindowView{2}, 3, true},
    {"LoadedBeforeTheNoteWasDeletedAndPutBack", WindowView{0}, 1, true},
};

class Behind : public testing::TestWithParam<BehindCase> {};

TEST_P(Behind, AWindowIsBehindOnlyWhenTheSyncWroteOverItsNoteSinceItsView) {
  EXPECT_EQ(is_behind(GetParam().view, GetParam().overwrites), GetParam().behind);
}

INSTANTIATE_TEST_SUITE_P(Cases, Behind, testing::ValuesIn(kBehindCases), testing_support::CaseName());

TEST(WindowViews, KeepsEachWindowsViewOfEachNoteAndNeverTakesOneBack) {
  using Held = WindowViews::Held;
  WindowViews views;
  EXPECT_EQ(views.held_by("note-a"), Held{});
  views.record("note-a", "a", {1});
  views.record("note-b", "b", {7});
  EXPECT_EQ(views.held_by("note-a"), (Held{{"a", WindowView{1}}})) << "a window's view is its own";
  const Held before = views.held_by("note-a");
  views.record("note-a", "a", {2});
  views.record("note-a", "a", {0});
  EXPECT_EQ(views.held_by("note-a"), (Held{{"a", WindowView{2}}}))
      << "an answer read before the recorded one arrived late";
  EXPECT_EQ(before, (Held{{"a", WindowView{1}}})) << "what the window held when a call arrived stays as it was";
}

}  // namespace
}  // namespace vellumark::sync::versions
