// Plug-in calls: the grants check on the calling window's label, and the URL opener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

using nlohmann::json;

// What the page gets back: a resolved promise, the grants check's error, or the error for a
// granted call that no operation answers.
enum class Outcome { answered, refused, not_found };

// One call made from one window; `name` only labels a failure in the test output.
struct GrantRow {
  const char* name;
  const char* label;
  const char* call;
  Outcome outcome;
};

Authority test_authority() {
  Authority authority;
  auto grant = [&](const char* call, std::vector<std::string> patterns) {
    // Each pattern becomes an entry of its own under the call's name. The vector was taken by
    // value, so its strings can be moved out.
    for (std::string& pattern : patterns) authority.allowed[call].push_back(GrantEntry{true, {std::move(pattern)}});
  };
  grant("plugin:window|outer_position", {"main", "note-*"});
  grant("plugin:window|scale_factor", {"main", "note-*"});
  grant("plugin:window|start_dragging", {"note-*"});
  grant("plugin:opener|open_url", {"main"});
  // Granted although no such operation exists, so that a call can pass the check and still fail.
  grant("plugin:window|set_title", {"main"});
  // This list limits the addresses, separately from the grant on open_url above: a window needs
  // the grant, and the address must match a pattern here.
  authority.opener.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return authority;
}

// The grants check comes before the lookup of the operation. `explode` is granted to nobody and is
// refused like a real operation, while the granted `set_title` gets as far as `not found`.
TEST(Plugins, GrantsDecideByWholeLabel) {
  // The star may stand for nothing, so `note-*` covers `note-` as well as `note-1`. `main` has no
  // star and must equal the whole label, case included, which leaves out `Main` and `main2`.
  const GrantRow kRows[] = {
      {"MainReadsItsPosition", "main", "plugin:window|outer_position", Outcome::answered},
      {"NoteReadsItsPosition", "note-1", "plugin:window|outer_position", Outcome::answered},
      {"NoteStartsDragging", "note-1", "plugin:window|start_dragging", Outcome::answered},
      {"BareNotePrefixHoldsNoteGrant", "note-", "plugin:window|start_dragging", Outcome::answered},
      {"MainMayNotDrag", "main", "plugin:window|start_dragging", Outcome::refused},
      {"LabelCaseMatters", "Main", "plugin:window|outer_position", Outcome::refused},
      {"LabelWithSuffixHoldsNothing", "main2", "plugin:window|scale_factor", Outcome::refused},
      {"NoteMayNotOpenUrls", "note-1", "plugin:opener|open_url", Outcome::refused},
      {"NoteMayNotSetItsTitle", "note-1", "plugin:window|set_title", Outcome::refused},
      {"NoSuchOperationRefused", "main", "plugin:window|explode", Outcome::refused},
      {"AllowedButNotBuiltNotFound", "main", "plugin:window|set_title", Outcome::not_found},
  };
  std::vector<WindowDefinition> windows;
  // Holds every label used in the rows; a new row with another label needs its window added here,
  // or the lookup below fails.
  for (const char* label : {"main", "note-1", "note-", "Main", "main2"}) windows.push_back(harness::window(label));
  App app(harness::context(windows, test_authority()));
  // No row expects a launch. Were the note's open_url call let through, it would be answered here
  // and show up as a wrong result, without opening anything.
  app.set_url_launcher([](const std::string&) { return ok_status(); });
  Result<int> status = harness::run(app, [&](App& a) {
    for (const GrantRow& row : kRows) {
      SCOPED_TRACE(row.name);
      Window* window = a.find_window(row.label);
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(harness::wait_page_ready(*window));
      // Every row sends the same arguments; the window operations get the url too and still have
      // to answer.
      harness::PageAnswer answer = harness::invoke(*window, row.call, R"({"url":"https://example.com/"})");
      switch (row.outcome) {
        case Outcome::answered:
          EXPECT_TRUE(answer.ok) << answer.error;
          break;
        case Outcome::refused:
          // The error is a plain JSON string. Had the call succeeded, it would be null and the
          // comparison would fail too.
          EXPECT_EQ(answer.error, std::string("Command ") + row.call + " not allowed by ACL");
          break;
        case Outcome::not_found:
          EXPECT_EQ(answer.error, std::string("Command ") + row.call + " not found");
          break;
      }
    }
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// `main2` matches no pattern in test_authority and `trigger_sync` is not listed there, yet the
// call reaches the handler.
TEST(Plugins, OwnCommandsNeedNoGrant) {
  App app(harness::context({harness::window("main2")}, test_authority()));
  app.set_command_handler([](Call& call) {
    call.resolve("null");
    return true;
  });
  Result<int> status = harness::run(app, [](App& a) {
    Window* window = a.find_window("main2");
    ASSERT_TRUE(harness::wait_page_ready(*window));
    harness::PageAnswer answer = harness::invoke(*window, "trigger_sync");
    EXPECT_TRUE(answer.ok) << answer.error;
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(Plugins, OpenerOpensOnlyUrlsInItsScope) {
  App app(harness::context({harness::window("main")}, test_authority()));
  std::vector<std::string> launched;
  app.set_url_launcher([&](const std::string& url) -> Status {
    // Stands in for a system without a phone application: the address passes the opener's list,
    // fails here, and is not recorded because this returns first.
    if (url.starts_with("tel:")) return Error("No application handles tel: addresses");
    launched.push_back(url);
    return ok_status();
  });
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    auto open = [&](const std::string& url) {
      return harness::invoke(*main, "plugin:opener|open_url", json{{"url", url}}.dump());
    };
    harness::PageAnswer https = open("https://login.example.com/authorize?state=x");
    EXPECT_TRUE(https.ok) << https.error;
    // Success carries no result; nullptr compares equal to JSON null.
    EXPECT_EQ(https.value, nullptr);
    EXPECT_EQ(open("file:///etc/passwd").error, "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(open("ftp://example.com/a").error, "Not allowed to open url ftp://example.com/a");
    EXPECT_EQ(open("tel:+3212345").error, "No application handles tel: addresses");
    // An absent url is reported as an argument error, worded differently from a refused address.
    EXPECT_EQ(harness::invoke(*main, "plugin:opener|open_url", "{}").error,
              "invalid args `url` for command `plugin:opener|open_url`: missing required key url");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The refused file: and ftp: addresses must not have reached the launcher, which would have
  // recorded them.
  EXPECT_EQ(launched, std::vector<std::string>{"https://login.example.com/authorize?state=x"});
}

}  // namespace
}  // namespace platform
