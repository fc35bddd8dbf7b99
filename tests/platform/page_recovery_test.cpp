// A window whose web process ends loads its page again; one whose page ends again within seconds
// shows a plain message instead.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/app.h"
#include "platform/log.h"

namespace platform {
namespace {

using nlohmann::json;

// The platform's warnings and errors, as the program's log would write them.
struct Logged {
  std::mutex mutex;
  std::vector<std::string> lines;  // GUARDED_BY(mutex)
} g_logged;

const log::Sink kCapture = {[](log::Level level) { return level >= log::Level::warn; },
                            [](log::Level, std::string_view message) {
                              std::lock_guard lock(g_logged.mutex);
                              g_logged.lines.emplace_back(message);
                            }};

std::vector<std::string> logged() {
  std::lock_guard lock(g_logged.mutex);
  return g_logged.lines;
}

WindowDefinition note_window() {
  WindowDefinition definition = harness::window("note-n1", "/?noteId=n1");
  definition.decorated = false;
  definition.transparent = true;
  return definition;
}

// Marks the page the window shows now, so that a test can tell a new document from it.
void mark_page(Window& window) { ASSERT_TRUE(harness::eval(window, "window.__old = true; return 1;").ok()); }

// Waits until the window shows a new document of its page, with the bridge in place.
bool new_page_ready(Window& window) {
  return harness::wait_until(
      [&] {
        Result<json> ready = harness::eval(window,
                                           "return document.readyState === 'complete' && !window.__old && "
                                           "typeof window.__VELLUMARK__ === 'object';");
        return ready.ok() && *ready == true;
      },
      "a new page in window " + window.label());
}

class PageRecovery : public testing::Test {
 protected:
  void SetUp() override { log::set_sink(&kCapture); }
  void TearDown() override { log::set_sink(nullptr); }
};

// Every window shares the first one's web process, so ending it takes both pages down; both come
// back at their own addresses and answer calls. A call the dead page made is answered later
// without harm.
TEST_F(PageRecovery, EndedWebProcessLoadsEveryPageAgain) {
  App app(harness::context({harness::window("main")}, harness::grant_all()));
  std::optional<Call> held;
  app.set_command_handler([&](Call& call) {
    if (call.name() == "hold") {
      held = std::move(call);
    } else {
      call.resolve(json(call.window_label()).dump());
    }
    return true;
  });
  Result<int> status = harness::run(app, [&](App& a) {
    Window& main = *a.find_window("main");
    Result<Window*> created = a.create_window(note_window());
    ASSERT_TRUE(created.ok()) << created.error().message();
    Window& note = **created;
    for (Window* w : {&main, &note}) {
      ASSERT_TRUE(harness::wait_page_ready(*w));
      mark_page(*w);
    }
    ASSERT_TRUE(harness::eval(main, "window.__VELLUMARK__.invoke('hold', '{}'); return 1;").ok());
    ASSERT_TRUE(harness::wait_until([&] { return held.has_value(); }, "the held call"));

    webkit_web_view_terminate_web_process(main.web_view());
    for (Window* w : {&main, &note}) {
      SCOPED_TRACE(w->label());
      ASSERT_TRUE(new_page_ready(*w));
      EXPECT_FALSE(w->page_lost());
      EXPECT_EQ(gtk_bin_get_child(GTK_BIN(w->gtk_window())), GTK_WIDGET(w->web_view()));
      harness::PageAnswer answer = harness::invoke(*w, "caller");
      EXPECT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(answer.value, w->label());
    }
    EXPECT_STREQ(webkit_web_view_get_uri(note.web_view()), "vellumark://localhost/?noteId=n1");

    held->resolve("null");
    bool hopped = false;
    post_to_main_later([&] { hopped = true; });  // runs after the answer's own hop
    ASSERT_TRUE(harness::wait_until([&] { return hopped; }, "the late answer"));
    EXPECT_TRUE(harness::invoke(main, "caller").ok) << "the new page is not disturbed by the old page's answer";

    std::vector<std::string> lines = logged();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Window `main`: its web process was ended by the program; loading its page again",
                         "Window `note-n1`: its web process was ended by the program; loading its page again"}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// Ended again right after coming back: the window keeps open with a plain message, the program
// runs on, and a window opened afterwards gets a working page.
TEST_F(PageRecovery, PageEndingAgainWithinSecondsGivesWayToAMessage) {
  App app(harness::context({harness::window("main")}, harness::grant_all()));
  app.set_command_handler([](Call& call) {
    call.resolve(json(call.window_label()).dump());
    return true;
  });
  Result<int> status = harness::run(app, [&](App& a) {
    Result<Window*> created = a.create_window(note_window());
    ASSERT_TRUE(created.ok()) << created.error().message();
    Window& note = **created;
    ASSERT_TRUE(harness::wait_page_ready(note));
    mark_page(note);
    webkit_web_view_terminate_web_process(note.web_view());
    ASSERT_TRUE(new_page_ready(note));
    webkit_web_view_terminate_web_process(note.web_view());

    EXPECT_TRUE(note.page_lost());
    EXPECT_EQ(a.find_window("note-n1"), &note) << "the window stays open";
    GtkWidget* shown = gtk_bin_get_child(GTK_BIN(note.gtk_window()));
    ASSERT_TRUE(GTK_IS_LABEL(shown));
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(shown))),
              "This window's page stopped unexpectedly twice within a few seconds, so it is not loaded again.\n"
              "Close the window and open it again.");
    EXPECT_TRUE(gtk_widget_get_visible(shown));
    EXPECT_TRUE(gtk_window_get_decorated(note.gtk_window())) << "a frame to move and close it by";
    EXPECT_FALSE(webkit_web_view_is_loading(note.web_view()));
    EXPECT_EQ(logged().back(),
              "Window `note-n1`: its web process was ended by the program again within a few seconds; its page is "
              "not loaded again");

    // The same process served the main window, which came back the first time and gives up now.
    Window& main = *a.find_window("main");
    EXPECT_TRUE(main.page_lost());

    WindowDefinition later = harness::window("note-n2", "/?noteId=n2");
    Result<Window*> opened = a.create_window(later);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(harness::wait_page_ready(**opened));
    EXPECT_EQ(harness::invoke(**opened, "caller").value, "note-n2");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace platform
