// Runs a real App under the test display and drives its pages in the real engine: waits on the main
// loop (never sleeps), awaits page promises, and tears the windows down when the test body ends.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform::harness {

// The window tests' page files.
class TestPages : public AssetProvider {
 public:
  TestPages();
  std::optional<std::string> get(std::string_view key) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// A window at "index.html" with the given label; the rest is the default definition.
WindowDefinition window(std::string label, std::string page = "index.html");

// A context with the test pages, `windows` to create at start and `authority` for plug-in calls;
// its names and fatal policy are the program's.
AppContext context(std::vector<WindowDefinition> windows, Authority authority = {});

// Grants every plug-in operation of the platform to every window label matching `patterns`, and
// lets the opener open web, mail and phone addresses.
Authority grant_all(std::vector<std::string> patterns = {"*"});

// Runs `app` with `hook` as its setup hook (when given) and then `body`, started from the main loop
// once start-up is over. When the body returns, every window still open is closed so that run()
// ends. Data and cache folders are private to the test process.
Result<int> run(App& app, std::function<void(App&)> body, SetupHook hook = nullptr);

// Iterates the main loop until `done()` holds; false (and a test failure naming `what`) when it
// does not within the time limit.
bool wait_until(const std::function<bool()>& done, const std::string& what);

// Awaits an async JavaScript function body in the window's page, with `arguments` bound by name.
// The result as JSON (undefined as null), or the engine's error.
Result<nlohmann::json> eval(Window& window, const std::string& body,
                            const std::map<std::string, std::string>& arguments = {});

// Checks the settings every main window has: title "Vellumark", 800 x 600, decorated, resizable,
// placed by the system (not centred), showing index.html at the application's origin.
void expect_main_window_settings(Window& window);

// Waits until the window shows its page with the bridge in place.
bool wait_page_ready(Window& window);

// Answers the platform's modal dialogs (a page's alert or confirm) as a user would, once each
// shows, and keeps what each showed. Only one lives at a time.
class DialogAnswerer {
 public:
  struct Shown {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // the labels of its Cancel and OK buttons, without mnemonics
    bool modal = false;
    void* parent = nullptr;  // the GtkWindow it stands over
  };
  // The button the user presses on a dialog, a GtkResponseType such as GTK_RESPONSE_OK;
  // GTK_RESPONSE_NONE leaves the dialog open.
  using Decision = std::function<int(const Shown& shown)>;

  explicit DialogAnswerer(int response);
  explicit DialogAnswerer(Decision decide);
  ~DialogAnswerer();
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  std::vector<Shown> shown;

 private:
  friend struct DialogHook;
  Decision decide_;
  unsigned long hook_ = 0;
};

struct PageAnswer {
  bool ok = false;
  nlohmann::json value;  // the parsed result when ok
  nlohmann::json error;  // what the page's promise rejected with
};
// `window.__VELLUMARK__.invoke(cmd, args)` from the window's page, awaited. Any text is sent as it
// is, NULs included.
PageAnswer invoke(Window& window, const std::string& cmd, const std::string& args = "{}");

}  // namespace platform::harness
