// A window stays at the application's origin; links go to the default handler under the opener's
// rules.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

// Clicks a new link to `href` (opened in a new window when `target` is "_blank").
std::string click_js(const std::string& href, const std::string& target = "") {
  return "const a = document.createElement('a'); a.href = " + nlohmann::json(href).dump() + ";" +
         (target.empty() ? "" : "a.target = " + nlohmann::json(target).dump() + ";") +
         "document.body.appendChild(a); a.click(); a.remove(); return true;";
}

TEST(Navigation, WindowsStayAtTheOriginAndLinksGoToTheDefaultHandler) {
  Authority authority = harness::grant_all({"main"});
  App app(harness::context({harness::window("main"), harness::window("note-1")}, authority));
  std::vector<std::string> launched;
  app.set_url_launcher([&](const std::string& url) {
    launched.push_back(url);
    return ok_status();
  });
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    Window* note = a.find_window("note-1");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    ASSERT_TRUE(harness::wait_page_ready(*note));

    // Refused, and not handed on: a script's navigation, a dropped file's, other schemes, and any
    // link from a window whose grant has no opener.
    for (const char* away : {"https://elsewhere.example/", "file:///etc/hostname"}) {
      ASSERT_TRUE(
          harness::eval(*main, std::string("location.href = ") + nlohmann::json(away).dump() + "; return 1;").ok());
    }
    ASSERT_TRUE(harness::eval(*main, click_js("ftp://files.example/a")).ok());
    ASSERT_TRUE(harness::eval(*main, click_js("javascript:void(0)")).ok());
    ASSERT_TRUE(harness::eval(*note, click_js("https://from-note.example/")).ok());
    ASSERT_TRUE(harness::eval(*main, "window.open('https://popup.example/'); return 1;").ok());

    // Handed to the default handler: links to the web, mail and phone, in this window or a new one.
    ASSERT_TRUE(harness::eval(*main, click_js("https://example.com/help")).ok());
    ASSERT_TRUE(harness::eval(*main, click_js("mailto:team@example.com", "_blank")).ok());
    ASSERT_TRUE(harness::eval(*main, click_js("tel:+3212345678")).ok());
    ASSERT_TRUE(harness::wait_until([&] { return launched.size() >= 3; }, "the links to be handed on"));

    EXPECT_STREQ(webkit_web_view_get_uri(main->web_view()), "vellumark://localhost/index.html");

    // Our own pages still load.
    ASSERT_TRUE(harness::eval(*main, "location.href = '/?noteId=x'; return 1;").ok());
    harness::wait_until(
        [&] { return std::string(webkit_web_view_get_uri(main->web_view())) == "vellumark://localhost/?noteId=x"; },
        "navigation within the origin");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    EXPECT_STREQ(webkit_web_view_get_uri(note->web_view()), "vellumark://localhost/index.html");
    EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main", "note-1"}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(launched,
            (std::vector<std::string>{"https://example.com/help", "mailto:team@example.com", "tel:+3212345678"}));
}

}  // namespace
}  // namespace platform
