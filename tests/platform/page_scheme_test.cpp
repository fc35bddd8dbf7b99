// The page origin as the engine sees it: responses, headers, module scripts, and storage shared
// between windows.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "platform/app.h"

namespace platform {
namespace {

using nlohmann::json;

TEST(PageScheme, ResponsesCarryTypeAndUnchangedFiles) {
  App app(harness::context({harness::window("main")}));
  harness::TestPages pages;
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    // The engine fetches our own scheme in CORS mode: a "cors" response means it accepted the
    // Access-Control-Allow-Origin we sent (and it then hides that header from the page); an error
    // would have rejected the fetch.
    Result<json> responses = harness::eval(
        *main,
        "const out = {};"
        "for (const path of ['/index.html', '/assets/app.css', '/assets/app.js',"
        "                    '/assets/missing.js', '/?noteId=a%2Fb']) {"
        "  const r = await fetch(path);"
        "  out[path] = [['cors', 'basic'].includes(r.type), r.status, r.headers.get('Content-Type'), await r.text()];"
        "}"
        "return out;");
    ASSERT_TRUE(responses.ok()) << responses.error().message();
    const std::string shell = *pages.get("/index.html");
    EXPECT_EQ(responses->at("/index.html"), (json{true, 200, "text/html", shell}));
    EXPECT_EQ(responses->at("/assets/app.css"), (json{true, 200, "text/css", *pages.get("/assets/app.css")}));
    EXPECT_EQ(responses->at("/assets/app.js"), (json{true, 200, "text/javascript", *pages.get("/assets/app.js")}));
    EXPECT_EQ(responses->at("/assets/missing.js"), (json{true, 200, "text/html", shell}));
    EXPECT_EQ(responses->at("/?noteId=a%2Fb"), (json{true, 200, "text/html", shell}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(PageScheme, ModuleScriptRunsInASecureContext) {
  App app(harness::context({harness::window("main", "module.html")}));
  Result<int> status = harness::run(app, [](App& a) {
    WebKitWebView* view = a.find_window("main")->web_view();
    harness::wait_until(
        [&] {
          const char* title = webkit_web_view_get_title(view);
          return title != nullptr && std::string(title) == "module ran:string";
        },
        "the module script to run with crypto.randomUUID");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

TEST(PageScheme, WindowsShareLocalStorageInTheDataFolder) {
  App app(harness::context({harness::window("main"), harness::window("note-1")}));
  Result<int> status = harness::run(app, [](App& a) {
    Window* main = a.find_window("main");
    Window* note = a.find_window("note-1");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    ASSERT_TRUE(harness::wait_page_ready(*note));
    ASSERT_TRUE(harness::eval(*main, "localStorage.setItem('vellumark-sidebar', 'collapsed'); return 1;").ok());
    Result<json> seen = harness::eval(*note, "return localStorage.getItem('vellumark-sidebar');");
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    EXPECT_EQ(*seen, "collapsed");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  Result<std::filesystem::path> data = app.app_data_dir();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->filename(), "com.example.vellumark-test");
  EXPECT_TRUE(std::filesystem::is_directory(*data / "webview")) << *data;
}

}  // namespace
}  // namespace platform
