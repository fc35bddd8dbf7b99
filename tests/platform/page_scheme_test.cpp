// The page origin as the engine sees it: responses, headers, module scripts, and storage shared
// between windows.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "platform/app.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using nlohmann::json;

TEST(PageScheme, ResponsesCarryTypeAndUnchangedFiles) {
  App app(harness::context({harness::window("main")}));
  // A second copy of the files the app serves; the expected bodies below are read from it.
  harness::TestPages pages;
  // A failed ASSERT in the body returns from the lambda only. The windows are then closed and
  // run() still returns, so its status is checked separately afterwards.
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
    // One rejected fetch rejects the whole script, so the test stops here with the engine's
    // message before the lookups below touch a missing result.
    ASSERT_TRUE(responses.ok()) << responses.error().message();
    const std::string shell = *pages.get("/index.html");
    // The values stand in the order the script listed them: accepted response type, status,
    // content type, body. The outer parentheses keep the macro from splitting the braces at their
    // commas.
    EXPECT_EQ(responses->at("/index.html"), (json{true, 200, "text/html", shell}));
    EXPECT_EQ(responses->at("/assets/app.css"), (json{true, 200, "text/css", *pages.get("/assets/app.css")}));
    EXPECT_EQ(responses->at("/assets/app.js"), (json{true, 200, "text/javascript", *pages.get("/assets/app.js")}));
    // A path without a file gets the shell with status 200, not 404, and the type follows what is
    // sent: text/html, although the name ends in .js.
    EXPECT_EQ(responses->at("/assets/missing.js"), (json{true, 200, "text/html", shell}));
    EXPECT_EQ(responses->at("/?noteId=a%2Fb"), (json{true, 200, "text/html", shell}));
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// Engines offer crypto.randomUUID only in a secure context, so the test needs the page's scheme to
// count as one.
TEST(PageScheme, ModuleScriptRunsInASecureContext) {
  App app(harness::context({harness::window("main", "module.html")}));
  Result<int> status = harness::run(app, [](App& a) {
    // There is no wait for the page first, because the wait on the title covers loading too.
    // wait_until records a failure itself when time runs out, so its result is not checked here.
    WebKitWebView* view = a.find_window("main")->web_view();
    harness::wait_until(
        [&] {
          // The title can be null before the page has one, and a std::string must not be built
          // from null. The text belongs to the view, so it is compared at once and not kept.
          const char* title = webkit_web_view_get_title(view);
          return title != nullptr && std::string(title) == "module ran:string";
        },
        "the module script to run with crypto.randomUUID");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
}

// Pages read nothing from the disk: an image, a script and a style sheet at file: addresses are
// refused (they would tell a page which files exist), while the page's own files load.
TEST(PageScheme, FilesOnDiskAreRefusedAndThePagesOwnLoad) {
  vellumark::testing_support::TempDir disk;
  // Two of the files leave a trace if they take effect: the script sets a flag on the window and
  // the style sheet sets the body's colour.
  const std::pair<const char*, const char*> kFiles[] = {
      {"dot.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>)"},
      {"disk.js", "window.ranFromDisk = true;"},
      {"disk.css", "body { color: rgb(1, 2, 3); }"},
  };
  // Each temporary stream closes at the end of its statement, so the text is written out before
  // the app starts.
  for (const auto& [name, text] : kFiles) std::ofstream(disk / name) << text;
  const std::string folder = "file://" + disk.path().string() + "/";

  App app(harness::context({harness::window("main")}));
  Result<int> status = harness::run(app, [&](App& a) {
    Window* main = a.find_window("main");
    ASSERT_TRUE(harness::wait_page_ready(*main));
    // The load helper resolves on both events, so a refusal is a value to compare and not a script
    // error. The `rel` test picks out link elements. Scripts and links must be in the document to
    // load, while an image starts once its src is set. The folder is passed as a bound argument,
    // so it needs no quoting in the script.
    Result<json> loads = harness::eval(*main,
                                       "const load = (element, attribute, address) => new Promise((resolve) => {"
                                       "  element.onload = () => resolve('loaded');"
                                       "  element.onerror = () => resolve('refused');"
                                       "  if (element.rel !== undefined) element.rel = 'stylesheet';"
                                       "  element[attribute] = address;"
                                       "  if (!(element instanceof HTMLImageElement)) document.head.append(element);"
                                       "});"
                                       "const out = {};"
                                       "for (const [name, base] of [['disk', folder], ['own', '/']]) {"
                                       "  out[name] = ["
                                       "    await load(new Image(), 'src', base + 'dot.svg'),"
                                       "    await load(document.createElement('script'), 'src', base + (name === "
                                       "'disk' ? 'disk.js' : 'assets/app.js')),"
                                       "    await load(document.createElement('link'), 'href', base + (name === 'disk' "
                                       "? 'disk.css' : 'assets/app.css'))];"
                                       "}"
                                       "out.ranFromDisk = window.ranFromDisk === true;"
                                       "out.color = getComputedStyle(document.body).color;"
                                       "return out;",
                                       {{"folder", folder}});
    ASSERT_TRUE(loads.ok()) << loads.error().message();
    EXPECT_EQ(loads->at("disk"), (json{"refused", "refused", "refused"}));
    // The control case: the same helper and element kinds succeed at the page's own origin, so the
    // refusals above come from the address.
    EXPECT_EQ(loads->at("own"), (json{"loaded", "loaded", "loaded"}));
    // The events alone do not show that nothing took effect, so the flag and the colour are
    // checked as well.
    EXPECT_EQ(loads->at("ranFromDisk"), false);
    EXPECT_NE(loads->at("color"), "rgb(1, 2, 3)");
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
    // The write above was awaited, so the value is already stored when the other window reads it.
    Result<json> seen = harness::eval(*note, "return localStorage.getItem('vellumark-sidebar');");
    ASSERT_TRUE(seen.ok()) << seen.error().message();
    EXPECT_EQ(*seen, "collapsed");
  });
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The app object outlives run(), so it can still be asked for its folder after the windows are
  // gone.
  Result<std::filesystem::path> data = app.app_data_dir();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->filename(), "com.example.vellumark-test");
  EXPECT_TRUE(std::filesystem::is_directory(*data / "webview")) << *data;
}

}  // namespace
}  // namespace platform
