// Windows by label: placement, geometry in physical pixels, focus, close, and their own events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

using nlohmann::json;

// The label varies between tests while place and size stay fixed, so the tests can compare against
// 120, 80, 350 and 400 directly. These numbers are logical pixels; the plugin commands and the
// window events report them multiplied by the scale factor.
WindowDefinition note_window(std::string label) {
  WindowDefinition definition = harness::window(std::move(label), "/?noteId=3f2a%209c");
  definition.x = 120;
  definition.y = 80;
  definition.width = 350;
  definition.height = 400;
  definition.decorated = false;
  definition.transparent = true;
  return definition;
}

// The same window is checked from two sides: its GTK and WebKit state read directly, then the
// answers its page gets through plugin commands. With a scale factor of 2, the position 120, 80
// must be reported as 240, 160 and the size 350 by 400 as 700 by 800.
TEST(Windows, FramelessTransparentWindowAtItsPlaceInPhysicalPixels) {
  App app(harness::context({harness::window("main")}, harness::grant_all()));
  // An ASSERT that fails in this lambda returns from the lambda alone, so the code after run()
  // still executes and checks the loop's own status.
  Result<int> status = harness::run(app, [](App& a) {
    Result<Window*> created = a.create_window(note_window("note-3f2a"));
    ASSERT_TRUE(created.ok()) << created.error().message();
    Window& note = **created;
    ASSERT_TRUE(harness::wait_page_ready(note));
    EXPECT_STREQ(webkit_web_view_get_uri(note.web_view()), "vellumark://localhost/?noteId=3f2a%209c");

    GtkWindow* gtk = note.gtk_window();
    EXPECT_FALSE(gtk_window_get_decorated(gtk));
    EXPECT_TRUE(gtk_window_get_resizable(gtk));
    EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(gtk)));
    // GDK gives null when the screen has no visual with an alpha channel, and then there is
    // nothing to compare.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gtk)))) {
      EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(gtk)), rgba);
    }
    // The web view paints a background of its own over the window, so an alpha of 0 is needed here
    // as well as the RGBA visual.
    GdkRGBA background{};
    webkit_web_view_get_background_color(note.web_view(), &background);
    EXPECT_EQ(background.alpha, 0.0);

    harness::PageAnswer scale = harness::invoke(note, "plugin:window|scale_factor");
    ASSERT_TRUE(scale.ok) << scale.error;
    const int factor = scale.value.get<int>();
    EXPECT_EQ(factor, gtk_widget_get_scale_factor(GTK_WIDGET(gtk)));
    EXPECT_EQ(harness::invoke(note, "plugin:window|outer_position").value,
              (json{{"x", 120 * factor}, {"y", 80 * factor}}));
    EXPECT_EQ(harness::invoke(note, "plugin:window|outer_size").value,
              (json{{"width", 350 * factor}, {"height", 400 * factor}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(Windows, LabelInUseIsRefusedSoTheOpenWindowIsFocused) {
  App app(harness::context({harness::window("main")}));
  Result<int> status = harness::run(app, [](App& a) {
    ASSERT_TRUE(a.create_window(note_window("note-a")).ok());
    // The first window is still open, so the same label must give an error, not a second window.
    Result<Window*> duplicate = a.create_window(note_window("note-a"));
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error().message(), "a window with label `note-a` already exists");

    Window* open = a.find_window("note-a");
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->focus().ok());
    // The refused creation must leave no trace: note-a is listed once, after main.
    EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main", "note-a"}));

    // Nothing waits between close() and the lookup, so the label has to be free by the time
    // close() returns. The pointer is not used after this.
    open->close();
    EXPECT_EQ(a.find_window("note-a"), nullptr) << "a closing window gives its label up at once";
    Result<Window*> again = a.create_window(note_window("note-a"));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(harness::wait_page_ready(**again));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(Windows, WorkerRunsWindowOperationsOnTheMainThread) {
  App app(harness::context({harness::window("main")}));
  Result<int> status = harness::run(app, [](App& a) {
    std::future<std::string> opened;
    // The main thread sits in join() until the worker is done, so run_on_main must return its
    // future without waiting for the work; otherwise each thread would wait for the other. The
    // join also makes it correct to read the future here, which the worker assigned.
    std::thread worker([&] {
      opened = run_on_main([&a]() -> std::string {
        Result<Window*> window = a.create_window(note_window("note-w"));
        // Either the label or the error text comes back, so a failed creation shows its reason in
        // the comparison below.
        return window.ok() ? (*window)->label() : window.error().message();
      });
    });
    worker.join();
    // Polls with a zero timeout, because a plain get() would block the very thread that has to
    // open the window.
    harness::wait_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        "the window opened for the worker");
    EXPECT_EQ(opened.get(), "note-w");
    EXPECT_NE(a.find_window("note-w"), nullptr);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// A worker's request for the main thread once the loop has ended: the one that was still waiting
// and any made afterwards are answered at once, without running, so no worker waits for ever.
TEST(Windows, WorkerRequestsAfterTheLoopEndedAreAnsweredAtOnce) {
  App app(harness::context({harness::window("main")}));
  // Declared outside the lambda because the queued work refers to it and it is read after the loop
  // has ended.
  bool ran = false;
  std::future<void> waiting;
  Result<int> status = harness::run(app, [&](App& a) {
    // Joining here makes sure the request is already queued when the window is destroyed below.
    std::thread worker([&] { waiting = run_on_main([&ran] { ran = true; }); });
    worker.join();
    // The last window goes within this main-loop step: the loop ends before it serves the request.
    gtk_widget_destroy(GTK_WIDGET(a.find_window("main")->gtk_window()));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();

  std::future<int> late;
  std::thread worker([&] { late = run_on_main([] { return 1; }); });
  worker.join();
  // Readiness is asserted before get(), so an unanswered request fails the test and does not hang
  // it.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(waiting.get(), MainLoopEnded);
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(late.get(), MainLoopEnded);
  EXPECT_FALSE(ran);
}

// Both pages listen to the same two events, but only the note window is moved and resized. The
// main page's list must therefore stay empty.
TEST(Windows, MovedAndResizedReachOnlyTheWindowsOwnListeners) {
  App app(harness::context({harness::window("main")}, harness::grant_all()));
  Result<int> status = harness::run(app, [](App& a) {
    Window* main = a.find_window("main");
    Result<Window*> created = a.create_window(note_window("note-m"));
    ASSERT_TRUE(created.ok());
    Window& note = **created;
    ASSERT_TRUE(harness::wait_page_ready(*main));
    ASSERT_TRUE(harness::wait_page_ready(note));
    // Each listen() is awaited before the script returns, so both listeners are in place before
    // the window moves.
    const std::string listen_both =
        "window.seen = [];"
        "for (const name of ['vellumark://window-moved', 'vellumark://window-resized'])"
        "  await window.__VELLUMARK__.listen(name, (p) => window.seen.push([name, p]));"
        "return true;";
    ASSERT_TRUE(harness::eval(note, listen_both).ok());
    ASSERT_TRUE(harness::eval(*main, listen_both).ok());

    auto seen = [](Window& w) { return harness::eval(w, "return window.seen;").value(); };
    gtk_window_move(note.gtk_window(), 160, 90);
    ASSERT_TRUE(harness::wait_until([&] { return !seen(note).empty(); }, "the moved event"));
    // With a factor of 2, the move to 160, 90 arrives as 320, 180.
    int factor = gtk_widget_get_scale_factor(GTK_WIDGET(note.gtk_window()));
    EXPECT_EQ(seen(note), (json::array({{"vellumark://window-moved", {{"x", 160 * factor}, {"y", 90 * factor}}}})));

    gtk_window_resize(note.gtk_window(), 300, 420);
    // The moved event already fills the first slot, so the wait is for a second entry, and only
    // index 1 is compared.
    ASSERT_TRUE(harness::wait_until([&] { return seen(note).size() == 2; }, "the resized event"));
    EXPECT_EQ(seen(note)[1], (json{"vellumark://window-resized", {{"width", 300 * factor}, {"height", 420 * factor}}}));
    // Checked last, once the note's page has received both events.
    EXPECT_EQ(seen(*main), json::array());
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// The command must succeed although no mouse button is down, and the position afterwards must
// still be the one the window was defined with.
TEST(Windows, StartDraggingWithoutAHeldButtonDoesNothing) {
  App app(harness::context({note_window("note-d")}, harness::grant_all()));
  Result<int> status = harness::run(app, [](App& a) {
    Window* note = a.find_window("note-d");
    ASSERT_TRUE(harness::wait_page_ready(*note));
    harness::PageAnswer answer = harness::invoke(*note, "plugin:window|start_dragging");
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(harness::invoke(*note, "plugin:window|outer_position").value, (json{{"x", 120}, {"y", 80}}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace platform
