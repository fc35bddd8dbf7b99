// Page calls through the bridge: commands answered from any thread, rejections as plain text, and
// only the application's own pages heard.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

using nlohmann::json;
using namespace std::string_view_literals;

// The commands of the tests: answered on a worker, on the main thread, never, or by throwing.
class TestCommands {
 public:
  // Destroying a `std::thread` that is still joinable ends the process, so every worker is joined
  // first. Both tests that use this class declare it after their `App`, so the joins finish while
  // the app still exists.
  ~TestCommands() {
    for (std::thread& worker : workers_) worker.join();
  }

  // True means the call was taken, whether or not it has been answered yet. False leaves the call
  // unmoved, and the tests expect the page to get "Command ... not found".
  bool handle(Call& call) {
    if (call.name() == "echo") {
      // The worker's lambda takes the call over, so it outlives this function. `mutable` is there
      // because a captured value is otherwise const inside the lambda.
      workers_.emplace_back([call = std::move(call)]() mutable { call.resolve(call.args()); });
      return true;
    }
    if (call.name() == "length") {
      // Both sizes count bytes, an embedded NUL included: for `length` with `{}`, a NUL and `junk`
      // the answer is [6,7]. Arguments cut at the NUL would give 2.
      call.resolve(json{call.name().size(), call.args().size()}.dump());
      return true;
    }
    if (call.name() == "caller") {
      // Going through `json` quotes the label, which keeps the result valid JSON.
      call.resolve(json(call.window_label()).dump());
      return true;
    }
    if (call.name() == "fail") {
      call.reject("Failed to upsert note");
      return true;
    }
    if (call.name() == "drop") {
      // The local dies unanswered at the return, and that is what must produce the rejection.
      // Returning true rules out the "not found" path.
      Call dropped = std::move(call);
      return true;
    }
    if (call.name() == "throw") throw std::runtime_error("Task join error: boom");
    if (call.name() == "hold") {
      // Keeps the call past this function so that a test can answer it later. There is one slot: a
      // second `hold` would replace the first call.
      held_ = std::move(call);
      return true;
    }
    return false;
  }

  std::optional<Call> held_;

 private:
  std::vector<std::thread> workers_;
};

// The views carry their length, so a NUL can sit inside a name or arguments. Rows that hold one
// need the `sv` suffix, because a view made from a plain literal stops at the first NUL.
struct RoundTrip {
  const char* name;
  std::string_view cmd;
  std::string_view args;
  bool ok;
  json expected;  // the result, or the rejection text
};

TEST(Bridge, CommandRoundTrips) {
  Authority authority = harness::grant_all();
  // With this command granted, the AllowedButUnbuiltPlugin row is about a command nobody
  // implements, not about a missing permission.
  authority.allowed["plugin:window|set_title"] = {GrantEntry{true, {"main"}}};
  App app(harness::context({harness::window("main")}, authority));
  TestCommands commands;
  app.set_command_handler([&](Call& call) { return commands.handle(call); });

  const RoundTrip kTrips[] = {
      {"ResolvedFromWorker", "echo", R"({"noteId":"a1","n":[1,2]})", true, json{{"noteId", "a1"}, {"n", {1, 2}}}},
      {"CallerLabel", "caller", "{}", true, "main"},
      {"Rejected", "fail", "{}", false, "Failed to upsert note"},
      {"DroppedUnanswered", "drop", "{}", false, "Command drop ended without an answer"},
      {"HandlerThrew", "throw", "{}", false, "Task join error: boom"},
      {"UnknownCommand", "get_notes", "{}", false, "Command get_notes not found"},
      {"NameMatchedExactly", "Echo", "{}", false, "Command Echo not found"},
      // Names and arguments are read whole: a NUL is part of them, never their end.
      {"NameHoldingANul", "echo\0junk"sv, "{}", false, "Command echo\\u0000junk not found"},
      {"ArgumentsHoldingANul", "length", "{}\0junk"sv, true, json{6, 7}},
      {"AllowedButUnbuiltPlugin", "plugin:window|set_title", "{}", false, "Command plugin:window|set_title not found"},
      {"PluginArgumentError", "plugin:event|listen", R"({"handler":1})", false,
       "invalid args `event` for command `plugin:event|listen`: missing required key event"},
  };
  // A failed ASSERT inside the lambda leaves only the lambda, so the status still has to be
  // checked after the run.
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    for (const RoundTrip& trip : kTrips) {
      SCOPED_TRACE(trip.name);
      // Building the strings from views copies by length and keeps the NULs.
      harness::PageAnswer answer = harness::invoke(*main, std::string(trip.cmd), std::string(trip.args));
      EXPECT_EQ(answer.ok, trip.ok);
      EXPECT_EQ(trip.ok ? answer.value : answer.error, trip.expected);
    }
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(Bridge, AnswerForAClosedWindowIsDropped) {
  App app(harness::context({harness::window("main"), harness::window("note-1")}));
  TestCommands commands;
  app.set_command_handler([&](Call& call) { return commands.handle(call); });
  Result<int> status = harness::run(app, [&](App& a) {
    Window* note = a.find_window("note-1");
    ASSERT_TRUE(harness::wait_page_ready(*note));
    // The script does not await the invoke. The call stays unanswered until after the window
    // closes, so awaiting it would keep this eval from finishing.
    ASSERT_TRUE(harness::eval(*note, "window.__VELLUMARK__.invoke('hold', '{}'); return 1;").ok());
    // The call must have been stored before the window closes, or the worker would have nothing to
    // answer.
    ASSERT_TRUE(harness::wait_until([&] { return commands.held_.has_value(); }, "the held call"));
    note->close();

    bool answered = false;
    std::thread worker([&] {
      commands.held_->resolve("null");
      // Posted from the same thread after `resolve`, so once the flag is set the late answer has
      // had its turn.
      post_to_main([&] { answered = true; });  // runs after the answer's own hop
    });
    worker.join();
    harness::wait_until([&] { return answered; }, "the answer's hop to the main thread");

    // A working round trip in the other window shows that the late answer did no harm to the app.
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    EXPECT_TRUE(harness::invoke(*main, "echo", "{}").ok);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// Everything is granted here, so the refusal must come from the page's origin and not from a
// missing permission.
TEST(Bridge, CallFromAnotherOriginIsRefused) {
  App app(harness::context({harness::window("main")}, harness::grant_all()));
  bool handler_called = false;
  app.set_command_handler([&](Call&) {
    handler_called = true;
    return false;
  });
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    // Suppose a page got past the navigation guard: the calls of a page elsewhere still go nowhere.
    WebKitWebView* view = main->web_view();
    // (Blocks the window's own handlers on its web view, the navigation guard among them.)
    ASSERT_GT(g_signal_handlers_block_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, main), 0u);
    // The last argument is the base URI, which the page takes as its address, so nothing has to be
    // fetched from that host.
    webkit_web_view_load_html(view, "<p>elsewhere</p>", "https://elsewhere.example/");
    // Waits for the address and for the end of loading, since the address can change while the
    // page is still loading.
    harness::wait_until(
        [&] {
          const char* uri = webkit_web_view_get_uri(view);
          return uri != nullptr && std::string(uri) == "https://elsewhere.example/" &&
                 !webkit_web_view_is_loading(view);
        },
        "the other page");
    // The handlers go back before the call is made, so the refusal is tested with the window wired
    // as usual.
    g_signal_handlers_unblock_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, main);
    const char* uri = webkit_web_view_get_uri(view);
    // Confirms that the foreign page is really showing; otherwise the checks below would be
    // testing the wrong page.
    ASSERT_NE(uri, nullptr);
    ASSERT_STREQ(uri, "https://elsewhere.example/");
    // Posts straight to the message handler, as the injected bridge object is expected to be
    // absent here. The catch turns a rejection into a returned value, so the eval succeeds either
    // way. The command would close the window if it ran, which the last lookup of `main` would
    // reveal.
    Result<json> answer = harness::eval(*main,
                                        "const bridge = typeof window.__VELLUMARK__;"
                                        "try { await window.webkit.messageHandlers.vellumark.postMessage("
                                        "  { cmd: 'plugin:window|close', args: '{}' });"
                                        "  return { bridge, ok: true }; }"
                                        "catch (e) { return { bridge, ok: false, error: String(e.message ?? e) }; }");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->at("bridge"), "undefined") << "the bridge is injected only into our own pages";
    EXPECT_EQ(answer->at("ok"), false);
    EXPECT_EQ(answer->at("error"), "Calls are accepted only from the application's own pages");
    EXPECT_FALSE(handler_called);
    EXPECT_NE(a.find_window("main"), nullptr);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace platform
