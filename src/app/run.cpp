#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "app/app.h"
#include "config/app_config.h"
#include "config/app_context.h"
#include "config/asset_bundle.h"
#include "db/database.h"
#include "http/http.h"
#include "log/log.h"

namespace vellumark::app {
namespace {

constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return config::kFatalStatus;
}

struct ContextBuild {
  config::AssetBundle bundle;
  std::optional<platform::AppContext> context;
  bool failed = false;
};

void* build_context_cb(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = config::build_app_context(std::move(build->bundle));
  } catch (...) {
    build->failed = true;
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
Result<platform::AppContext> build_context_on_its_thread(config::AssetBundle bundle) {
  ContextBuild build{std::move(bundle), std::nullopt, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_context_cb, &build);
  pthread_attr_destroy(&attributes);
  if (error != 0) return Error(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (build.failed || !build.context) return Error("failed to create the generated application context");
  return std::move(*build.context);
}

// Leaves the process with `status`: the one way out of run(). Nothing is destroyed on the way, so
// the runtime, the window host and the App stay valid for every command still running, and no exit
// waits for one.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// The last window has closed. Long waits learn it through the stop token; when no store work is
// running notes.db gets the changes still in its log, so the file alone holds every one of them.
// With store work in flight the program leaves as it is: what was committed stays, and SQLite's
// journal undoes the change that was cut off when notes.db is next opened.
void end_of_program(platform::App& app, runtime::Runtime& runtime) {
  runtime.request_stop();
  if (auto db = app.state<db::Database>("db", "exit"); db.ok()) {
    if (!(*db)->close_if_idle()) log::info(log::target::kDb, "Store work in flight at exit; notes.db left as it is");
  }
}

}  // namespace

void run() {
  if (!log::install_subscriber().ok()) leave(fatal("Unable to install global subscriber"));
  install_platform_log();
  // libcurl is set up once, before any thread that sends a request exists.
  if (Status http = http::global_init(); !http.ok()) leave(fatal(http.error().message()));

  auto context = build_context_on_its_thread(config::embedded_assets());
  if (!context.ok()) leave(fatal(context.error().message()));

  platform::App app(std::move(context).value());
  runtime::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  std::unique_ptr<commands::WindowHost> windows = make_window_host(app);
  const CommandContext commands{app, runtime, *windows};

  // A second start on the same data folder brings this one's library forward and ends, before it
  // opens notes.db.
  app.set_single_instance(true);
  app.set_setup_hook(setup_app);
  app.set_command_handler([&commands](platform::Call& call) { return dispatch_command(commands, call); });
  Result<int> status = app.run();
  if (!status.ok()) leave(fatal(fmt::format("error while running the application: {}", status.error().message())));
  end_of_program(app, runtime);
  leave(*status);
}

}  // namespace vellumark::app
