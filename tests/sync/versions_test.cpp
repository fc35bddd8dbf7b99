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
    {"NothingPushed", db::SyncVersion{"n", 9, std::nullopt}, 4, 100},
    {"MadeFromThePushedVersion", db::SyncVersion{"n", 9, 4}, 4, 9},
    {"MadeFromTheVersionThePushedSaveLeft", db::SyncVersion{"n", 9, 4}, 5, 9},
    {"MadeFromAnOlderView", db::SyncVersion{"n", 9, 4}, 3, 100},
    {"MadeFromALaterView", db::SyncVersion{"n", 9, 4}, 6, 100},
    {"AcrossTheWrap", db::SyncVersion{"n", 9, kMax}, kMin, 9},
    {"NotAcrossTheWrapTheOtherWay", db::SyncVersion{"n", 9, kMin}, kMax, 100},
};

class ToSend : public testing::TestWithParam<ToSendCase> {};

TEST_P(ToSend, OnlyAnEntryThatFollowsThisDevicesOwnChangeGoesWithTheServicesVersion) {
  EXPECT_EQ(to_send(GetParam().record, GetParam().entry_version, 100), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToSend, testing::ValuesIn(kToSendCases), testing_support::CaseName());

TEST(Versions, OnlyTheVeryVersionSeenIsCurrent) {
  const db::SyncVersion seen{"n", 3, std::nullopt};
  EXPECT_TRUE(is_current(&seen, 3));
  EXPECT_FALSE(is_current(&seen, 4));
  EXPECT_FALSE(is_current(&seen, 1)) << "a note created again starts at 1";
  EXPECT_FALSE(is_current(nullptr, 1));
}

class VersionRecords : public db::DbTest {};

TEST_F(VersionRecords, OwnChangeSeenAndForgottenAndTheWindowMark) {
  db().locked([](db::Connection& c) {
    ASSERT_TRUE(record_own_change(c, "n", 7, 6).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 7, 6}));
    ASSERT_TRUE(record_seen(c, "n", 8).ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), (db::SyncVersion{"n", 8, std::nullopt}));

    EXPECT_FALSE(*window_is_stale(c, "n"));
    ASSERT_TRUE(mark_window_stale(c, "n").ok());
    ASSERT_TRUE(mark_window_stale(c, "n").ok()) << "marking twice is no error";
    EXPECT_TRUE(*window_is_stale(c, "n"));
    EXPECT_FALSE(*window_is_stale(c, "other"));
    ASSERT_TRUE(window_loaded(c, "n").ok());
    EXPECT_FALSE(*window_is_stale(c, "n"));

    ASSERT_TRUE(mark_window_stale(c, "n").ok());
    ASSERT_TRUE(forget(c, "n").ok());
    EXPECT_EQ(*db::get_sync_version(c, "n"), std::nullopt);
    EXPECT_FALSE(*window_is_stale(c, "n"));
  });
}

}  // namespace
}  // namespace vellumark::sync::versions
