// The application: its main loop, its windows by label, the page calls it answers, its events
// between windows and its managed state. The program makes one App, sets its hook and handler,
// and calls run() on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_context.h"
#include "platform/call.h"
#include "platform/errors.h"
#include "platform/main_thread.h"
#include "platform/managed_state.h"
#include "platform/window.h"

namespace platform {

class App;
class AppCore;

// Runs once, on the main thread, right after the start-up windows were created and before any page
// call is served. An error ends the program.
using SetupHook = std::function<Status(App& app)>;

// Offered every page call whose name does not begin with "plugin:", on the main thread. Returns
// true when it took the call (moved it out of `call`; it must answer it), false to leave it to the
// platform, which rejects it "Command {} not found". It must not block.
using CommandHandler = std::function<bool(Call& call)>;

// Told, on the main thread, that the window with `label` is gone: its page will send nothing more.
// A window opened later may take the label again.
using WindowClosedHandler = std::function<void(const std::string& label)>;

// Opens a URL with the system's default handler; called on the main thread.
using UrlLauncher = std::function<Status(const std::string& url)>;

// The default UrlLauncher: GIO's default handler for the URL's scheme; never a shell.
Status launch_default_handler(const std::string& url);

class App {
 public:
  // Call on the main thread; it becomes the main thread for the App's life.
  explicit App(AppContext context);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set before run().
  void set_setup_hook(SetupHook hook);
  void set_command_handler(CommandHandler handler);
  void set_url_launcher(UrlLauncher launcher);
  void set_window_closed_handler(WindowClosedHandler handler);

  // Runs the application on the calling (main) thread, once. Forces GTK's X11 back end, builds the
  // web context, then in one main-loop step creates every window of the context and calls the
  // setup hook; page calls are served only after the hook returned. Returns the exit status: 0
  // when the last window has closed, the context's fatal status after a failed start-up, whose
  // text (FatalPolicy) it has written to standard error. An error means the application could not
  // be built at all (no display, unusable page names); nothing ran.
  Result<int> run();
  // Set before run(). One running instance per data folder: run() first registers the application
  // on the session bus under the context's identifier and the data folder. A later run() on the
  // same folder, in any process, then asks the running one to bring its start-up windows forward
  // (opening them again when only other windows are left) and returns 0 at once, before any window
  // or the setup hook. Without a session bus every instance runs on its own.
  void set_single_instance(bool single);

  // Any thread.
  const AppContext& context() const;
  // The application's data folder: $XDG_DATA_HOME (else $HOME/.local/share) joined with the
  // context's identifier; "unknown path" when neither is an absolute folder.
  Result<std::filesystem::path> app_data_dir() const;

  // Managed state, any thread. manage() returns false and keeps the first object when the key is
  // taken; state() fails with a text naming the key and the command when there is no such object.
  template <class T>
  bool manage(std::string key, std::shared_ptr<T> object) {
    return states_.manage(std::move(key), std::move(object));
  }
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key, std::string_view command) const {
    return states_.get<T>(key, command);
  }

  // Windows and events. REQUIRES: main thread (from a worker: run_on_main).
  // Creates a window; refuses a label that an open window has.
  Result<Window*> create_window(const WindowDefinition& definition);
  // The open window with `label`, or nullptr.
  Window* find_window(std::string_view label);
  std::vector<std::string> window_labels() const;
  // Emits an application event to the listeners of every window (emit) or of one (emit_to; no
  // such window: nothing happens). `payload_json` must be JSON text ("null" for none).
  Status emit(std::string_view event, std::string_view payload_json);
  Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json);

 private:
  StateRegistry states_;
  std::shared_ptr<AppCore> core_;
};

}  // namespace platform
