// Application events between windows: emit to all, emit to one, stop listening, and listeners
// dropped with their page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

using nlohmann::json;

// Listens for `event` in the window's page, recording payloads in window.got[event]; the listener
// id is kept in window.ids[event].
std::string listen_js(const std::string& event) {
  // The list is emptied before listening starts, so [] later means "listened, nothing came", while
  // null means that this page never listened. The name goes in as a JSON string literal, so quotes
  // in it cannot break the script.
  return "window.got = window.got || {}; window.ids = window.ids || {};"
         "const name = " +
         json(event).dump() +
         "; window.got[name] = [];"
         "window.ids[name] = await window.__VELLUMARK__.listen(name, (p) => window.got[name].push(p));"
         "return window.ids[name];";
}

// Gives the array of recorded payloads, or null when the page has no list for the event. A failed
// eval becomes a JSON string holding the error, so that a failing comparison prints it.
json got(Window& window, const std::string& event) {
  Result<json> payloads = harness::eval(window, "return (window.got || {})[name] ?? null;", {{"name", event}});
  return payloads.ok() ? *payloads : json("eval failed: " + payloads.error().message());
}

class Events : public testing::Test {
 protected:
  // Runs `body` with three ready windows: main, note-1 and note-2.
  void run(const std::function<void(App&, Window&, Window&, Window&)>& body) {
    App app(harness::context({harness::window("main"), harness::window("note-1"), harness::window("note-2")},
                             harness::grant_all()));
    Result<int> status = harness::run(app, [&](App& a) {
      Window* main = a.find_window("main");
      Window* note1 = a.find_window("note-1");
      Window* note2 = a.find_window("note-2");
      // A failed ASSERT returns from this lambda alone: body is skipped, and the harness still
      // closes the windows.
      for (Window* w : {main, note1, note2}) ASSERT_TRUE(harness::wait_page_ready(*w));
      body(a, *main, *note1, *note2);
    });
    ASSERT_TRUE(status.ok()) << status.error().message();
  }
};

TEST_F(Events, EmitReachesTheListenersOfEveryWindow) {
  run([](App&, Window& main, Window& note1, Window& note2) {
    ASSERT_TRUE(harness::eval(main, listen_js("notes-changed")).ok());
    ASSERT_TRUE(harness::eval(note2, listen_js("notes-changed")).ok());
    ASSERT_TRUE(harness::eval(note2, listen_js("other")).ok());

    // Without a payload the listeners get null, the first entry of the expected array below. The
    // emit call itself also comes back as null.
    Result<json> emitted = harness::eval(note1, "return await window.__VELLUMARK__.emit('notes-changed');");
    ASSERT_TRUE(emitted.ok()) << emitted.error().message();
    EXPECT_EQ(*emitted, nullptr);
    ASSERT_TRUE(harness::eval(note1, "await window.__VELLUMARK__.emit('notes-changed', {id: 'a', n: [1]});").ok());

    // The inner braces become the object {"id":"a","n":[1]}: a list made up of pairs that start
    // with a string turns into an object, and {1} into an array.
    const json expected = json::array({nullptr, {{"id", "a"}, {"n", {1}}}});
    // The listeners run in other pages, so the sender's finished promise does not show that they
    // have run. Waiting for the count first lets the comparisons check content and order; a
    // timeout reports its own failure.
    harness::wait_until([&] { return got(main, "notes-changed").size() == 2; }, "main's events");
    harness::wait_until([&] { return got(note2, "notes-changed").size() == 2; }, "note-2's events");
    EXPECT_EQ(got(main, "notes-changed"), expected);
    EXPECT_EQ(got(note2, "notes-changed"), expected);
    EXPECT_EQ(got(note2, "other"), json::array());
    EXPECT_EQ(got(note1, "notes-changed"), nullptr) << "the sender did not listen";
  });
}

TEST_F(Events, EmitToReachesOnlyTheTargetWindow) {
  run([](App& a, Window& main, Window& note1, Window& note2) {
    for (Window* w : {&main, &note1, &note2}) ASSERT_TRUE(harness::eval(*w, listen_js("ping")).ok());
    ASSERT_TRUE(harness::eval(main, "await window.__VELLUMARK__.emitTo('note-2', 'ping', 'hello');").ok());
    // No window has this label. The call still succeeds, and "lost" must turn up in none of the
    // three lists.
    ASSERT_TRUE(harness::eval(main, "await window.__VELLUMARK__.emitTo('note-404', 'ping', 'lost');").ok());
    // The payload is JSON text, so a string carries its own quotes inside the raw literal and
    // reaches the page as from C++ without them. Text that does not parse is refused, as the next
    // line checks.
    ASSERT_TRUE(a.emit_to("note-2", "ping", R"("from C++")").ok());
    EXPECT_FALSE(a.emit("ping", "not json").ok());

    harness::wait_until([&] { return got(note2, "ping").size() == 2; }, "note-2's pings");
    EXPECT_EQ(got(note2, "ping"), json::array({"hello", "from C++"}));
    // Sent at the same time as the others: delivered by now if they were delivered at all.
    EXPECT_EQ(got(main, "ping"), json::array());
    EXPECT_EQ(got(note1, "ping"), json::array());
  });
}

TEST_F(Events, UnlistenAndReloadEndDelivery) {
  run([](App& a, Window& main, Window& note1, Window&) {
    ASSERT_TRUE(harness::eval(note1, listen_js("gone")).ok());
    ASSERT_TRUE(harness::eval(note1, listen_js("marker")).ok());
    Result<json> unlistened =
        harness::eval(note1, "return await window.__VELLUMARK__.unlisten('gone', window.ids['gone']);");
    ASSERT_TRUE(unlistened.ok()) << unlistened.error().message();
    EXPECT_EQ(*unlistened, nullptr);

    // The event under test goes out before the marker. Once the marker is there, a payload for
    // "gone" would have arrived too, so its absence can be checked without a fixed delay. Swapping
    // the two emits would weaken the check.
    ASSERT_TRUE(a.emit("gone", "1").ok());
    ASSERT_TRUE(a.emit("marker", "2").ok());
    harness::wait_until([&] { return got(note1, "marker").size() == 1; }, "the marker");
    EXPECT_EQ(got(note1, "gone"), json::array());

    // After a reload the page is new: its old listeners are dropped, and a new one gets events.
    ASSERT_TRUE(harness::eval(main, listen_js("after")).ok());
    webkit_web_view_reload(main.web_view());
    // The old page holds an empty list for "after" and the new one holds none, so null shows that
    // the page was replaced. Waiting for readiness first could succeed on the old page, which may
    // still be complete just after the reload was asked for.
    harness::wait_until([&] { return got(main, "after").is_null(); }, "the reload");
    ASSERT_TRUE(harness::wait_page_ready(main));
    ASSERT_TRUE(harness::eval(main, listen_js("marker")).ok());
    ASSERT_TRUE(a.emit("after", "3").ok());
    ASSERT_TRUE(a.emit("marker", "4").ok());
    harness::wait_until([&] { return got(main, "marker").size() == 1; }, "the marker after the reload");
    EXPECT_EQ(got(main, "after"), nullptr) << "the old page's listener was dropped";
  });
}

}  // namespace
}  // namespace platform
