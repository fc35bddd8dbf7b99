// One running instance per data folder, as desktop applications keep one: the first start owns a
// name on the session bus, and a later start on the same folder hands its activation to it and ends.
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/app_core.h"
#include "platform/data_dir.h"
#include "platform/log.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

// The application's name on the bus for one data folder: its identifier and a digest of the folder's
// resolved path (a bus name may hold neither "/" nor most other characters of a path), so that two
// ways of naming one folder (a symbolic link, a trailing slash) make one name.
std::string instance_name(std::string_view identifier, const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
  if (error) resolved = folder.lexically_normal();
  const std::string text = resolved.native();
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()),
                                              text.size());
  std::string name = fmt::format("{}.folder_{}", identifier, std::string_view(digest).substr(0, 32));
  g_free(digest);
  return name;
}

void activate_cb(GApplication*, gpointer core) { static_cast<AppCore*>(core)->activated(); }

}  // namespace

bool AppCore::claim_instance() {
  assert(is_main_thread());
  Result<std::filesystem::path> folder = resolve_app_data_dir(context_.identifier);
  // No folder: the setup hook reports it and the start ends.
  if (!folder.ok()) return true;
  const std::string name = instance_name(context_.identifier, *folder);
  if (!g_application_id_is_valid(name.c_str())) {
    log::warn("`{}` cannot name the application on the session bus; it runs on its own", name);
    return true;
  }
  // GtkApplication carries the launcher's start-up notice to the running instance, which the
  // window manager's focus-stealing prevention needs, and ends it there.
  instance_.reset(G_APPLICATION(gtk_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS)));
  GError* error = nullptr;
  // Without a session bus this succeeds as an instance of its own, as a desktop program runs there.
  if (!g_application_register(instance_.get(), nullptr, &error)) {
    log::warn("Cannot register on the session bus ({}); running on its own",
              error != nullptr ? error->message : "no reason given");
    g_clear_error(&error);
    instance_.reset();
    return true;
  }
  if (!g_application_get_is_remote(instance_.get())) {
    g_signal_connect(instance_.get(), "activate", G_CALLBACK(activate_cb), this);
    return true;
  }
  log::info("An instance runs on this data folder already; it is asked to show its windows");
  // GApplication's own run, on a registered remote instance, sends the activation (with the
  // launcher's start-up notice), waits until it has left and leaves the bus.
  (void)g_application_run(instance_.get(), 0, nullptr);
  instance_.reset();
  return false;
}

void AppCore::release_instance() {
  if (!instance_) return;
  // The bus keeps the application while it is on it, until the process ends: an activation that
  // comes later must not reach this AppCore, which may be gone by then.
  g_signal_handlers_disconnect_by_data(instance_.get(), this);
  instance_.reset();
}

void AppCore::activated() {
  assert(is_main_thread());
  // Before the start-up windows exist they are about to show anyway; with none left the program is
  // ending.
  if (!serving_ || windows_.empty()) return;
  bool shown = false;
  for (const WindowDefinition& definition : context_.windows) {
    if (Window* window = find_window(definition.label)) {
      log::info("Another start: window `{}` comes forward", definition.label);
      (void)window->focus();
      shown = true;
    }
  }
  if (shown) return;
  // Only other windows are left open (the library closed, a note still on the desktop): the
  // start-up windows open again, as a start would open them.
  for (const WindowDefinition& definition : context_.windows) {
    log::info("Another start: window `{}` opens again", definition.label);
    Result<Window*> window = create_window(definition);
    if (!window.ok()) log::error("Cannot open window `{}` again: {}", definition.label, window.error().message());
  }
}

}  // namespace platform
