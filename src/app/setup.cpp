#include <fmt/format.h>

#include "app/app.h"
#include "auth/auth_manager.h"
#include "auth/config.h"
#include "auth/pkce_slot.h"
#include "db/database.h"
#include "log/log.h"
#include "sync/run_state.h"
#include "sync/versions.h"

namespace vellumark::app {

Status setup_app(platform::App& app) {
  auto folder = app.app_data_dir();
  if (!folder.ok()) return std::move(folder).error();
  const std::filesystem::path path = *folder / "notes.db";
  log::info(log::target::kApp, "Initializing database at {}", path.string());

  auto db = db::open_database(path);
  // Only the store's outermost message is shown. The cause is for a developer who asks for it: at
  // warn level, below the default filter, which would otherwise print it beside the fatal line.
  if (!db.ok()) {
    log::warn(log::target::kDb, "{}", db.error().chain());
    return Error(db.error().message());
  }
  app.manage("db", std::make_shared<db::Database>(std::move(db).value()));

  auto config = auth::load_auth_config();
  if (!config.ok()) return Error(fmt::format("Authentication configuration failed: {}", config.error().message()));
  app.manage("authManager", auth::create_auth_manager(std::move(config).value()));
  app.manage("pkceState", std::make_shared<auth::PkceSlot>());
  app.manage("syncState", std::make_shared<sync::SyncRunState>());
  // What this program's windows were answered with of their notes: in memory, never in the shared
  // store. A closed window's views go with it.
  auto views = std::make_shared<sync::versions::WindowViews>();
  app.manage("windowViews", views);
  app.set_window_closed_handler([views](const std::string& label) { views->close_window(label); });
  return ok_status();
}

}  // namespace vellumark::app
