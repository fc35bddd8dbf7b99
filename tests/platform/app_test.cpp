// The application's start-up, its main window and its end.
#include "platform/app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "harness.h"
#include "support/case_name.h"

namespace platform {
namespace {

using harness::PageAnswer;

TEST(App, MainWindowHasTheDefinedSettings) {
  // Static for two reasons: the icon's pixels are used in place, so they must outlive the window,
  // and the captureless lambda below can still name a static. Four bytes per pixel make 32 * 32 *
  // 4 = 4096 bytes.
  static const std::array<uint8_t, 32 * 32 * 4> kIcon = [] {
    std::array<uint8_t, 32 * 32 * 4> pixels{};
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 3] = 0xFF;  // opaque black
    return pixels;
  }();
  AppContext context = harness::context({harness::window("main")});
  context.default_icon = Icon{32, 32, kIcon};
  App app(std::move(context));
  Result<int> status = harness::run(app, [](App& a) {
    Window* window = a.find_window("main");
    // ASSERT_* leaves just this lambda, not the test, so the status after run() is checked
    // separately.
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(harness::wait_page_ready(*window));
    harness::expect_main_window_settings(*window);
    // GTK hands over the list but keeps the pixbufs, so g_list_free() is all the clean-up needed.
    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(icons), 1u);
    auto* icon = static_cast<GdkPixbuf*>(icons->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    // Compares addresses, not contents: a copy with equal pixels would fail.
    // gdk_pixbuf_get_pixels() would not do here, as it may itself copy read-only data.
    EXPECT_EQ(gdk_pixbuf_read_pixels(icon), kIcon.data()) << "the program's pixels, used in place";
    g_list_free(icons);
    Result<nlohmann::json> label = harness::eval(*window, "return window.__VELLUMARK__.label;");
    ASSERT_TRUE(label.ok()) << label.error().message();
    EXPECT_EQ(*label, "main");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
}

TEST(App, RunEndsWhenTheLastWindowClosesFromItsPage) {
  App app(harness::context({harness::window("main"), harness::window("note-1")}, harness::grant_all()));
  // Declared outside the body because it is checked after run() has returned, when the windows are
  // gone.
  std::vector<std::string> labels_after_first_close;
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    Window* note = a.find_window("note-1");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    ASSERT_TRUE(harness::wait_page_ready(*note));

    PageAnswer closed = harness::invoke(*note, "plugin:window|close");
    EXPECT_TRUE(closed.ok) << closed.error;
    // Taken between the two closes: the note is gone and main remains, so run() must not have
    // ended yet.
    labels_after_first_close = a.window_labels();
    // The last one closes from its own page without awaiting; run() must end on its own.
    const char* close_js = "window.__VELLUMARK__.invoke('plugin:window|close', '{}');";
    // With a null callback nothing waits for the script's result, whose page disappears while it
    // runs; -1 marks the text as NUL-terminated.
    webkit_web_view_evaluate_javascript(main->web_view(), close_js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Polls the list of labels and not the window itself, which is going away.
    harness::wait_until([&] { return a.window_labels().empty(); }, "the main window to close");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(labels_after_first_close, std::vector<std::string>{"main"});
}

TEST(App, CallsSentWhileTheHookRunsAreServedAfterIt) {
  // Both flags are written during run() and read after it. The handler notes whether the hook had
  // returned at the moment of the call, so a call served too early would leave
  // served_before_hook_returned true.
  bool hook_returned = false;
  bool served_before_hook_returned = false;
  App app(harness::context({harness::window("main", "calls-on-load.html")}));
  app.set_command_handler([&](Call& call) {
    // false says that the call is not this handler's; true, below, says that it was answered here.
    if (call.name() != "probe") return false;
    served_before_hook_returned = !hook_returned;
    call.resolve("42");
    return true;
  });
  // The page reports its progress in its title: first sent, then answered:42. WebKit returns null
  // while there is no title, and a std::string must not be built from null.
  auto title = [&app] {
    const char* text = webkit_web_view_get_title(app.find_window("main")->web_view());
    return std::string(text != nullptr ? text : "");
  };
  // The body is the second argument and the hook the third, but the hook runs first: it waits for
  // the title sent and returns, and then the body waits for the answer.
  Result<int> status = harness::run(
      app, [&](App&) { harness::wait_until([&] { return title() == "answered:42"; }, "the held call to be answered"); },
      [&](App&) -> Status {
        // A hook that lets the loop run (as a slow one might): the page sends its call meanwhile.
        harness::wait_until([&] { return title() == "sent"; }, "the page to send its call");
        // Set as the hook's last act, so a call served while it was still waiting would find
        // false.
        hook_returned = true;
        return ok_status();
      });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(hook_returned);
  EXPECT_FALSE(served_before_hook_returned);
}

// Nothing of the program is built into the platform: another program's names serve the same way.
TEST(App, PagesOriginBridgeAndWindowEventsTakeTheContextsNames) {
  // The start at 120, 80 differs from the 200, 100 used below, so the later move is a real change.
  WindowDefinition placed = harness::window("main");
  placed.x = 120;
  placed.y = 80;
  AppContext context = harness::context({placed}, harness::grant_all());
  context.names = {"other", "app.test", "__OTHER__", "otherCalls", "other://moved", "other://resized"};
  App app(std::move(context));
  app.set_command_handler([](Call& call) {
    if (call.name() != "echo") return false;
    call.resolve(call.args());
    return true;
  });
  Result<int> status = harness::run(app, [](App& a) {
    Window* main = a.find_window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(harness::wait_until(
        [&] {
          Result<nlohmann::json> ready = harness::eval(*main,
                                                       "return location.href === 'other://app.test/index.html' && "
                                                       "document.readyState === 'complete' && "
                                                       "typeof window.__OTHER__ === 'object';");
          // ok() is tested first, since an evaluation may fail while the page is loading; that
          // counts as not ready and is tried again.
          return ready.ok() && *ready == true;
        },
        "the page at the other origin with its bridge"));
    // moves is put on window so that a later evaluation can read it, and listen is awaited so that
    // the listener is in place before the window moves.
    Result<nlohmann::json> answer =
        harness::eval(*main,
                      "window.moves = [];"
                      "await window.__OTHER__.listen('other://moved', (p) => "
                      "  window.moves.push(p));"
                      "return { echo: await window.__OTHER__.invoke('echo', '[7]'),"
                      "         label: window.__OTHER__.label,"
                      "         programs: [typeof window.__VELLUMARK__,"
                      "                    typeof window.webkit.messageHandlers.vellumark] };");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // {7} is the JSON array [7], returned as it was sent. The two undefined show that neither the
    // __VELLUMARK__ object nor the vellumark handler exists under this context's names.
    EXPECT_EQ(*answer, (nlohmann::json{{"echo", {7}}, {"label", "main"}, {"programs", {"undefined", "undefined"}}}));

    gtk_window_move(main->gtk_window(), 200, 100);
    const int factor = static_cast<int>(main->scale_factor());
    // GTK moves in logical pixels while the page is told physical ones: at factor 2, the move to
    // 200, 100 is reported as 400, 200.
    const nlohmann::json moved = {{"x", 200 * factor}, {"y", 100 * factor}};
    EXPECT_TRUE(harness::wait_until(
        [&] {
          Result<nlohmann::json> moves = harness::eval(*main, "return window.moves;");
          // The last entry is compared because other positions may be reported before the final
          // one.
          return moves.ok() && !moves->empty() && moves->back() == moved;
        },
        "the moved event under its other name"));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(App, UnusableNamesAreRefusedBeforeAnythingRuns) {
  // The rows are named after the entry that makes them unusable: a blank or a capital in the
  // scheme, a port in the host, an empty object name or handler name.
  const std::pair<const char*, PageNames> kCases[] = {
      {"SchemeWithABlank", {"my app", "localhost", "__APP__", "app", "", ""}},
      {"UpperCaseScheme", {"App", "localhost", "__APP__", "app", "", ""}},
      {"HostWithAPort", {"app", "localhost:1", "__APP__", "app", "", ""}},
      {"NoBridgeObject", {"app", "localhost", "", "app", "", ""}},
      {"NoMessageHandler", {"app", "localhost", "__APP__", "", "", ""}},
  };
  for (const auto& [name, names] : kCases) {
    SCOPED_TRACE(name);
    // Built anew for each row, as the context is moved into the App.
    AppContext context = harness::context({harness::window("main")});
    context.names = names;
    App app(std::move(context));
    bool hook_called = false;
    Result<int> status = harness::run(
        app, [](App&) {},
        [&](App&) {
          hook_called = true;
          return ok_status();
        });
    // Bad names come back as an error Result, unlike a failed start-up, which gives an ok Result
    // holding status 101.
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(hook_called);
  }
}

// hook_result goes unused where hook_called is false: two windows labelled main end the start-up
// before the hook is reached.
struct FatalCase {
  const char* name;
  std::vector<WindowDefinition> windows;
  Status hook_result;
  const char* message;
  bool hook_called;
};

class FatalStartup : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalStartup, EndsWithStatus101AndTheText) {
  const FatalCase& c = GetParam();
  App app(harness::context(c.windows));
  bool hook_called = false;
  bool body_ran = false;
  testing::internal::CaptureStderr();
  Result<int> status = harness::run(
      app, [&](App&) { body_ran = true; },
      [&](App&) {
        hook_called = true;
        return c.hook_result;
      });
  // Ends the capture before the first assertion, so a failing check cannot leave stderr
  // redirected.
  std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 101);
  // The newline pins the end of the message: the inner cause, "unable to open database file", must
  // not follow the outer text on the same line.
  EXPECT_NE(stderr_text.find(std::string(c.message) + "\n"), std::string::npos) << stderr_text;
  EXPECT_EQ(hook_called, c.hook_called);
  EXPECT_FALSE(body_ran);
  EXPECT_TRUE(app.window_labels().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FatalStartup,
    testing::Values(FatalCase{"WindowCannotBeCreated",
                              {harness::window("main"), harness::window("main")},
                              ok_status(),
                              "Failed to setup app: a window with label `main` already exists",
                              false},
                    FatalCase{
                        "HookFails",
                        {harness::window("main")},
                        Error("Failed to open database connection", Error("unable to open database file")),
                        "Failed to setup app: error encountered during setup hook: Failed to open database connection",
                        true}),
    vellumark::testing_support::CaseName());

}  // namespace
}  // namespace platform
