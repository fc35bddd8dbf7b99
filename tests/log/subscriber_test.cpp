/*
 * Checks the global log subscriber, which refuses a second install, and ScopedCapture, which
 * collects events during its lifetime. Events are filtered by level and target, and arrive with
 * their text already formatted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "log/testing.h"

namespace vellumark::log {
namespace {

TEST(Subscriber, SecondInstallIsRefused) {
  std::vector<std::string> lines;
  ASSERT_TRUE(
      install_subscriber(Filter::parse("notes_app=info"), [&](const Event& e) { lines.emplace_back(e.message); }).ok());
  Status second = install_subscriber();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "a global log subscriber is already installed");

  // One of these three is admitted: debug is below info, and "other" does not lie under notes_app.
  // That the line still arrives also shows that the refused install left the first subscriber in
  // place.
  info(target::kDb, "opened {}", "notes.db");
  debug(target::kDb, "not admitted");
  info("other", "not covered");
  EXPECT_EQ(lines, std::vector<std::string>{"opened notes.db"});
}

TEST(Subscriber, CaptureTakesEventsWhileItLives) {
  {
    ScopedCapture capture(Filter::parse("notes_app::db=warn"));
    warn(target::kDb, "Failed to enable WAL mode: {}. Using default journal mode.", "disk I/O error");
    info(target::kDb, "below the capture's level");
    EXPECT_EQ(capture.messages(Level::warn, target::kDb),
              std::vector<std::string>{"Failed to enable WAL mode: disk I/O error. Using default journal mode."});
    EXPECT_EQ(capture.events().size(), 1u);
  }
  EXPECT_FALSE(enabled(Level::warn, "elsewhere"));
}

}  // namespace
}  // namespace vellumark::log
