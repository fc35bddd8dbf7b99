// The program itself: the start-up hook, the command handler and the run routine that wires the
// platform, the store, the commands and the runtime together.
#pragma once

#include <memory>

#include "base/result.h"
#include "commands/windows.h"
#include "platform/app.h"
#include "platform/call.h"
#include "runtime/runtime.h"

namespace vellumark::app {

// Opens notes.db in the application's data folder and registers the five objects the commands
// take: "db", "authManager", "pkceState", "syncState" and "windowViews". Runs once, on the main thread, before any
// page call is served.
Status setup_app(platform::App& app);

// What the command tasks work with besides the managed state.
struct CommandContext {
  platform::App& app;
  runtime::Runtime& runtime;
  commands::WindowHost& windows;
};

// Takes the call when its name is one of the program's fourteen commands and starts the command as
// a task on the runtime's blocking pool; false for any other name. Runs on the main thread and
// never blocks.
bool dispatch_command(const CommandContext& context, platform::Call& call);

// The note-window operations of `app`, usable from command tasks: each runs on the main thread.
std::unique_ptr<commands::WindowHost> make_window_host(platform::App& app);

// Sends the platform layer's events to the program's log, for the whole process.
void install_platform_log();

// The whole program. Runs until the last window has closed and then ends the process, at once,
// with status 0, whatever commands are still in flight (101 after a fatal start-up failure). A
// start on a data folder another instance of the program runs on brings that one's library forward
// and ends with 0 at once. It never returns and destroys nothing on its way out: see the end of
// run.cpp.
[[noreturn]] void run();

}  // namespace vellumark::app
