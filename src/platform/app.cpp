/*
 * Runs the application from GTK start-up to the last window's end. App forwards to AppCore, whose
 * run() prepares the display, the single-instance claim and the web context, then lets the main
 * loop call start(), which creates the windows, runs the setup hook and replays the page calls
 * held until then. Windows sit in two maps: windows_ owns them by id until they are destroyed,
 * open_ finds them by label until they close. Closing therefore has two stages, close_window() and
 * later window_destroyed(), and the loop quits when windows_ is empty.
 */
#include "platform/app.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <cstdio>
#include <utility>

#include "platform/app_core.h"
#include "platform/data_dir.h"
#include "platform/log.h"
#include "platform/origin.h"

namespace platform {

Status launch_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // Both branches become a std::string here, so the message is copied out before g_clear_error()
    // frees it.
    Error failure(error != nullptr ? error->message : fmt::format("Cannot open {}", url));
    g_clear_error(&error);
    return failure;
  }
  return ok_status();
}

// ---- App: the facade ----

App::App(AppContext context) : core_(std::make_shared<AppCore>(*this, std::move(context))) { set_main_thread(); }

// Members are destroyed in reverse order, core_ before states_, so the managed state still exists
// while this releases the core.
App::~App() = default;

void App::set_setup_hook(SetupHook hook) { core_->setup_hook_ = std::move(hook); }
void App::set_command_handler(CommandHandler handler) { core_->command_handler_ = std::move(handler); }
void App::set_url_launcher(UrlLauncher launcher) { core_->url_launcher_ = std::move(launcher); }
void App::set_window_closed_handler(WindowClosedHandler handler) {
  core_->window_closed_handler_ = std::move(handler);
}

Result<int> App::run() { return core_->run(); }

void App::set_single_instance(bool single) { core_->single_instance_ = single; }

const AppContext& App::context() const { return core_->context_; }

Result<std::filesystem::path> App::app_data_dir() const { return resolve_app_data_dir(core_->context_.identifier); }

Result<Window*> App::create_window(const WindowDefinition& definition) { return core_->create_window(definition); }

Window* App::find_window(std::string_view label) { return core_->find_window(label); }

std::vector<std::string> App::window_labels() const { return core_->window_labels(); }

namespace {
Result<nlohmann::json> parse_payload(std::string_view payload_json) {
  // With exceptions turned off by the last argument, bad JSON, including empty text, comes back as
  // a discarded value.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return Error(fmt::format("The event payload is not JSON: {}", payload_json));
  return payload;
}
}  // namespace

Status App::emit(std::string_view event, std::string_view payload_json) {
  Result<nlohmann::json> payload = parse_payload(payload_json);
  if (!payload.ok()) return std::move(payload).error();
  core_->emit(event, *payload);
  return ok_status();
}

Status App::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  Result<nlohmann::json> payload = parse_payload(payload_json);
  if (!payload.ok()) return std::move(payload).error();
  core_->emit_to(label, event, *payload);
  return ok_status();
}

// ---- AppCore: start-up, the loop, windows by label ----

AppCore::AppCore(App& app, AppContext context)
    : app_(app),
      context_(std::move(context)),
      origin_(context_.names.scheme, context_.names.host),
      url_launcher_(launch_default_handler) {}

AppCore::~AppCore() {
  // Windows still open when the App goes (run() not called, or it failed) go with it.
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->gtk_window()));
  // After a completed run() this is the second call, so release_instance() must accept having
  // nothing left to release.
  release_instance();
}

Result<int> AppCore::run() {
  set_main_thread();
  VM_TRY(check_page_names(context_.names));
  // Window placement can be read and set only on X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return Error("Cannot open the X11 display");
  // Claimed before the web context is built, so a second instance leaves without opening the
  // shared web storage.
  if (single_instance_ && !claim_instance()) return 0;
  VM_TRY(build_web_context());

  const Icon& icon = context_.default_icon;
  // The size must match exactly, since GdkPixbuf reads the pixels by width and height alone: 32x32
  // needs 32 * 32 * 4 = 4096 bytes. The factors are widened first so that the product cannot
  // overflow an int.
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4) {
    // The pixels are static data of the program: used in place, never copied or freed.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  } else if (!icon.rgba.empty()) {
    log::warn("The default window icon is not {}x{} RGBA pixels; not used", icon.width, icon.height);
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  // Posted to the loop rather than called here: a failed start() quits the loop through fatal(),
  // and g_main_loop_run() would not heed a quit made before it began.
  g_idle_add_full(G_PRIORITY_DEFAULT, start_cb, this, nullptr);
  main_loop_started();
  g_main_loop_run(loop_);
  // From here on a worker's request for the main thread is answered at once, never left waiting.
  main_loop_ended();

  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->gtk_window()));
  held_calls_.clear();
  // Leaves loop_ null, which window_destroyed() and fatal() test before they quit it.
  g_main_loop_unref(std::exchange(loop_, nullptr));
  web_context_.reset();
  release_instance();
  return exit_status_;
}

Status AppCore::build_web_context() {
  Result<std::filesystem::path> data_dir = resolve_app_data_dir(context_.identifier);
  if (data_dir.ok()) {
    std::filesystem::path data = *data_dir / "webview";
    Result<std::filesystem::path> cache_dir = resolve_app_cache_dir(context_.identifier);
    // Without a cache folder of its own, the cache goes inside the data folder.
    std::filesystem::path cache = cache_dir.ok() ? *cache_dir / "webview" : data / "cache";
    // One data folder for every window, so local storage is shared between them.
    GObjectRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    log::warn("No data folder ({}); the pages' storage is not kept", data_dir.error().message());
    web_context_.reset(webkit_web_context_new_ephemeral());
  }
  if (!web_context_) return Error("Cannot create the web context");
  register_page_scheme(web_context_.get(), origin_, context_.assets);
  return ok_status();
}

gboolean AppCore::start_cb(gpointer data) {
  static_cast<AppCore*>(data)->start();
  return G_SOURCE_REMOVE;
}

void AppCore::start() {
  // REQUIRES: main thread. One main-loop step: the windows, then the hook, and no page call in
  // between (calls that arrive meanwhile are held, see receive_call).
  assert(is_main_thread());
  for (const WindowDefinition& definition : context_.windows) {
    Result<Window*> window = create_window(definition);
    if (!window.ok()) {
      fatal(context_.fatal.window_failed + window.error().message());
      return;
    }
  }
  if (setup_hook_) {
    Status hook;
    // start() is called from GLib's C code, through which no exception may pass, so whatever the
    // hook throws becomes an error.
    try {
      hook = setup_hook_(app_);
    } catch (const std::exception& e) {
      hook = Error(e.what());
    } catch (...) {
      hook = Error("unknown exception");
    }
    if (!hook.ok()) {
      fatal(context_.fatal.setup_failed + hook.error().message());
      return;
    }
  }
  serving_ = true;
  // Moved to a local list so that the loop below does not depend on held_calls_, which fatal() and
  // run() clear.
  std::vector<HeldCall> held = std::move(held_calls_);
  held_calls_.clear();
  for (HeldCall& entry : held) {
    // Looked up again by id, because the hook or an earlier held call may have closed the window.
    auto it = windows_.find(entry.window_id);
    if (it != windows_.end() && !it->second->closing()) dispatch(*it->second, std::move(entry.call));
  }
}

void AppCore::fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  exit_status_ = context_.fatal.status;
  held_calls_.clear();
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second->gtk_window()));
  // window_destroyed() already quits when the last window goes; this covers a failure before any
  // window existed.
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

Result<Window*> AppCore::create_window(const WindowDefinition& definition) {
  assert(is_main_thread());
  if (definition.label.empty()) return Error("A window label cannot be empty");
  // Only open_ is checked, so a label is free again as soon as its window starts to close, even
  // while the old window still waits in windows_.
  if (open_.contains(definition.label)) {
    return Error(fmt::format("a window with label `{}` already exists", definition.label));
  }
  if (!web_context_) return Error("The application is not running");

  // Windows after the first share its web process.
  WebKitWebView* related = nullptr;
  // Takes the first entry in label order; any open window would do. With none open, related stays
  // null.
  for (const auto& [label, window] : open_) {
    related = window->web_view();
    break;
  }
  uint64_t id = next_window_id_++;
  std::unique_ptr<Window> window(new Window(*this, id, definition));
  Status built = window->build(related);
  // A failed build has touched neither map; only its id is used up.
  if (!built.ok()) return std::move(built).error();
  Window* raw = window.get();
  windows_.emplace(id, std::move(window));
  open_.emplace(definition.label, raw);
  raw->apply_settings();
  log::debug("Window `{}` created", definition.label);
  return raw;
}

Window* AppCore::find_window(std::string_view label) {
  assert(is_main_thread());
  auto it = open_.find(label);
  return it == open_.end() ? nullptr : it->second;
}

std::vector<std::string> AppCore::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : open_) labels.push_back(label);
  return labels;
}

bool AppCore::window_answerable(uint64_t id) const {
  auto it = windows_.find(id);
  return it != windows_.end() && !it->second->closing();
}

void AppCore::close_window(Window& window) {
  assert(is_main_thread());
  if (window.closing_) return;
  window.closing_ = true;
  open_.erase(window.label());
  drop_listeners(window);
  gtk_widget_hide(window.window_);
  // Destroyed from the loop, not here: the close may come from inside one of the web view's own
  // signal handlers (the page asking to close its window).
  std::weak_ptr<AppCore> weak = weak_from_this();
  // The task carries the id, not the window, because another path, such as the clean-up after the
  // loop, may destroy the window first. The lookup then finds nothing, and as ids are never reused
  // it cannot hit a newer window with the same label.
  uint64_t id = window.id_;
  post_to_main_later([weak, id] {
    std::shared_ptr<AppCore> core = weak.lock();
    if (!core) return;
    auto it = core->windows_.find(id);
    if (it != core->windows_.end()) gtk_widget_destroy(GTK_WIDGET(it->second->gtk_window()));
  });
}

void AppCore::window_destroyed(Window& window) {
  assert(is_main_thread());
  auto it = open_.find(window.label());
  // The label may already belong to a newer window. If `note` closes and another `note` opens
  // before the first is destroyed, open_ points to the second, and its entry must stay.
  if (it != open_.end() && it->second == &window) open_.erase(it);
  // Repeats what close_window() did, for windows destroyed without passing through it.
  drop_listeners(window);
  log::debug("Window `{}` destroyed", window.label());
  // Called while the Window still exists, since its label is passed on. A window the handler opens
  // here is counted below and keeps the loop running.
  if (window_closed_handler_) window_closed_handler_(window.label());
  windows_.erase(window.id_);  // the Window is gone from here on
  // Closing windows, though hidden, still count until they are destroyed, so the loop stays alive
  // to run their posted tasks.
  if (windows_.empty() && loop_ != nullptr) g_main_loop_quit(loop_);
}

}  // namespace platform
