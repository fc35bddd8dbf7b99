#include <gtest/gtest.h>

#include "db/repository.h"
#include "db_fixture.h"

namespace vellumark::db {
namespace {

class Metadata : public DbTest {};

TEST_F(Metadata, SetReplaceAndDelete) {
  EXPECT_FALSE(get_metadata(db(), "last_sync_at")->has_value());
  ASSERT_TRUE(set_metadata(db(), "last_sync_at", "first").ok());
  exec("UPDATE sync_metadata SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(set_metadata(db(), "last_sync_at", "second").ok());
  EXPECT_EQ(**get_metadata(db(), "last_sync_at"), "second");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM sync_metadata"), "1");
  EXPECT_EQ(
      query_text("SELECT updated_at = datetime(updated_at) AND updated_at > '2000-01-01 00:00:00' FROM sync_metadata"),
      "1");
  ASSERT_TRUE(delete_metadata(db(), "last_sync_at").ok());
  ASSERT_TRUE(delete_metadata(db(), "last_sync_at").ok());
  EXPECT_FALSE(get_metadata(db(), "last_sync_at")->has_value());
}

TEST_F(Metadata, PlacementsUpsertAndReadBack) {
  EXPECT_FALSE(get_window_placement(db(), "n")->has_value());
  ASSERT_TRUE(upsert_window_placement(db(), WindowPlacement{"n", 1, 2, 3, 4, false, 2}).ok());
  WindowPlacement second{"n", -1920, -40, 350, 400, true, std::nullopt};
  ASSERT_TRUE(upsert_window_placement(db(), second).ok());
  EXPECT_EQ(**get_window_placement(db(), "n"), second);
  EXPECT_EQ(query_text("SELECT COUNT(*) || always_on_top || IFNULL(display_index, 'NULL') FROM window_placements"),
            "11NULL");
}

TEST_F(Metadata, PlacementReadIsStrict) {
  ASSERT_TRUE(upsert_window_placement(db(), WindowPlacement{"n", 1, 2, 3, 4, true, std::nullopt}).ok());
  exec("UPDATE window_placements SET display_index = 4294967296");
  auto read = get_window_placement(db(), "n");
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().message(), testing::HasSubstr("out of range"));
}

}  // namespace
}  // namespace vellumark::db
