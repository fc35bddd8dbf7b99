#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "app/app.h"
#include "auth/pkce_slot.h"
#include "config/app_config.h"
#include "config/app_context.h"
#include "config/asset_bundle.h"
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

}  // namespace

int run() {
  if (!log::install_subscriber().ok()) return fatal("Unable to install global subscriber");
  install_platform_log();
  // libcurl is set up once, before any thread that sends a request exists.
  if (Status http = http::global_init(); !http.ok()) return fatal(http.error().message());

  auto context = build_context_on_its_thread(config::embedded_assets());
  if (!context.ok()) return fatal(context.error().message());

  platform::App app(std::move(context).value());
  const size_t workers = std::max(2u, std::thread::hardware_concurrency());
  runtime::Runtime runtime(workers, 8);
  std::unique_ptr<commands::WindowHost> windows = make_window_host(app);
  const CommandContext commands{app, runtime, *windows};

  app.set_setup_hook(setup_app);
  app.set_command_handler([&commands](platform::Call& call) { return dispatch_command(commands, call); });
  Result<int> status = app.run();
  // A sign-in still waiting for the browser would keep the runtime's threads, and so the program,
  // from ending.
  if (auto pkce = app.state<auth::PkceSlot>("pkceState", "exit"); pkce.ok()) (*pkce)->shut_down();
  if (!status.ok()) return fatal(fmt::format("error while running the application: {}", status.error().message()));
  return *status;
}

}  // namespace vellumark::app
