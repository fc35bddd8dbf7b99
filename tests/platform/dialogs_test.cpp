// A page's alert and confirm dialogs: the program's own, modal over the calling window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

using nlohmann::json;

constexpr const char* kQuestion = "Delete “Plan”? This cannot be undone.";

struct DialogCase {
  const char* name;
  const char* script;
  int response;  // what the user presses
  json answer;   // what the page's call returns
  std::vector<std::string> buttons;
};

TEST(Dialogs, AlertAndConfirmAreTheProgramsOwnOverTheCallingWindow) {
  const DialogCase kCases[] = {
      {"ConfirmOk", "return confirm(message);", GTK_RESPONSE_OK, true, {"Cancel", "OK"}},
      {"ConfirmCancel", "return confirm(message);", GTK_RESPONSE_CANCEL, false, {"Cancel", "OK"}},
      {"ConfirmClosed", "return confirm(message);", GTK_RESPONSE_DELETE_EVENT, false, {"Cancel", "OK"}},
      {"Alert", "alert(message); return 'went on';", GTK_RESPONSE_OK, "went on", {"OK"}},
  };
  // Two windows, so that the parent check can tell the calling window, note-1, from main.
  App app(harness::context({harness::window("main"), harness::window("note-1")}));
  Result<int> status = harness::run(app, [&](App& a) {
    Window* note = a.find_window("note-1");
    ASSERT_TRUE(harness::wait_page_ready(*note));
    for (const DialogCase& c : kCases) {
      SCOPED_TRACE(c.name);
      // A fresh answerer per case starts with an empty list, so the size check below counts this
      // case's dialogs alone. It has to exist before the script runs, or the dialog would show
      // unnoticed.
      harness::DialogAnswerer user(c.response);
      // The script stands still until its dialog is answered. The wait inside eval keeps the main
      // loop turning, and that loop runs the queued button press.
      Result<json> answer = harness::eval(*note, c.script, {{"message", kQuestion}});
      ASSERT_TRUE(answer.ok()) << answer.error().message();
      EXPECT_EQ(*answer, c.answer);
      ASSERT_EQ(user.shown.size(), 1u);
      const harness::DialogAnswerer::Shown& shown = user.shown[0];
      EXPECT_EQ(shown.title, "Vellumark");
      EXPECT_EQ(shown.message, kQuestion);
      EXPECT_EQ(shown.buttons, c.buttons);
      EXPECT_TRUE(shown.modal);
      EXPECT_EQ(shown.parent, note->gtk_window());
    }
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// Looks through GTK's toplevel windows. The returned list belongs to the caller but the widgets in
// it do not, so the list alone is freed.
bool message_dialog_open() {
  GList* windows = gtk_window_list_toplevels();
  bool open = false;
  for (GList* item = windows; item != nullptr; item = item->next) open = open || GTK_IS_MESSAGE_DIALOG(item->data);
  g_list_free(windows);
  return open;
}

TEST(Dialogs, ClosingTheWindowTakesItsOpenDialogAlong) {
  App app(harness::context({harness::window("main"), harness::window("note-1")}, harness::grant_all()));
  Result<int> status = harness::run(app, [](App& a) {
    Window* note = a.find_window("note-1");
    ASSERT_TRUE(harness::wait_page_ready(*note));
    // The dialog is noted but never answered, so the window closes while its page still waits in
    // confirm.
    harness::DialogAnswerer user(GTK_RESPONSE_NONE);
    // Started without a callback and not through eval, which would wait for a script that cannot
    // finish while the dialog stays open.
    webkit_web_view_evaluate_javascript(note->web_view(), "confirm('Close me?');", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    ASSERT_TRUE(harness::wait_until([&] { return user.shown.size() == 1; }, "the confirmation"));
    note->close();
    EXPECT_TRUE(harness::wait_until([] { return !message_dialog_open(); }, "the dialog to go with its window"));
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    // An answered call from the other window shows that the app still serves pages after the
    // close.
    EXPECT_TRUE(harness::invoke(*main, "plugin:event|emit", R"({"event":"still-here"})").ok);
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace platform
