/*
 * Runs the application inside the test process and records its commands, so that tests can wait
 * for them. run() builds the app, its windows and the runtime, and routes each command through
 * observed_dispatch(), which notes its start and its answer in a CommandLog shared between
 * threads. The body gets a Program, whose waits run the main loop until the app or the log reaches
 * the wanted state. Once the loop has ended, the runtime is told to stop, and it is destroyed
 * before the log, windows and app that its commands use. The remaining helpers drive a page
 * through the harness or open notes.db on connections of their own.
 */
#include "program.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/app.h"
#include "config/app_context.h"
#include "config/asset_bundle.h"
#include "http/http.h"
#include "runtime/runtime.h"

namespace vellumark::program_test {
namespace {

// Offers the call to the program's own handler, as the program does, through a stand-in call that
// notes in `log` when the command is answered. A call the handler leaves goes back to the platform
// unchanged.
bool observed_dispatch(const app::CommandContext& context, CommandLog& log, platform::Call& call) {
  // Both are read before the call is moved away below; the callback and the log need them
  // afterwards.
  const std::string label = call.window_label();
  const std::string name = call.name();
  // Shared with the callback, so that emptying the optional here also tells the callback that the
  // call was handed back.
  auto original = std::make_shared<std::optional<platform::Call>>(std::move(call));
  platform::Call observed(name, (*original)->args(), label, [original, &log, label, name](bool ok, std::string text) {
    if (!original->has_value()) return;  // the handler left the call; the platform answers it
    // Logged before the page gets its answer, so a test that sees the page react finds the answer
    // in the log. The log takes a copy here, as the text is moved on just below.
    log.answered(label, name, ok, text);
    if (ok) {
      (*original)->resolve(std::move(text));
    } else {
      (*original)->reject(std::move(text));
    }
  });
  // Must come before the dispatch: the handler may answer at once, and answered() marks an
  // existing entry but adds none.
  log.started(label, name);
  if (app::dispatch_command(context, observed)) return true;
  log.answered(label, name);  // not a command: nothing is left in flight
  call = std::move(**original);
  // An optional whose value was moved out still counts as having one; the reset is what makes the
  // callback return early.
  original->reset();
  return false;
}

}  // namespace

void CommandLog::started(const std::string& label, const std::string& name) {
  std::lock_guard lock(mutex_);
  entries_.push_back({label, name, false, {}});
}

// Entries carry no call id, so an answer marks the oldest open entry with the same label and name.
// With two create_note calls in flight from one window, the first answer closes the first entry
// and the second answer the other. An answer without an open entry changes nothing.
void CommandLog::answered(const std::string& label, const std::string& name, bool ok, std::string text) {
  {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (!entry.answered && entry.label == label && entry.name == name) {
        entry.answered = true;
        entry.answer = ok ? std::move(text) : "error: " + text;
        break;
      }
    }
  }
  // The two wake-ups serve different waiters: this one wait_answered(), which blocks on the
  // condition variable, the next one the waits that run the main loop. The lock is released by
  // now, so a woken thread can take it at once.
  changed_.notify_all();
  g_main_context_wakeup(nullptr);  // a test may be waiting for this on the main loop
}

size_t CommandLog::sent(const std::string& label, const std::string& name) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const Entry& entry : entries_)
    if (entry.label == label && entry.name == name) ++count;
  return count;
}

size_t CommandLog::answered_count(const std::string& label, const std::string& name) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const Entry& entry : entries_)
    if (entry.answered && entry.label == label && entry.name == name) ++count;
  return count;
}

std::vector<std::string> CommandLog::names(const std::string& label) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const Entry& entry : entries_) {
    if (entry.label == label) names.push_back(entry.name);
  }
  return names;
}

std::vector<std::string> CommandLog::answers(const std::string& label, const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> answers;
  for (const Entry& entry : entries_) {
    if (entry.answered && entry.label == label && entry.name == name) answers.push_back(entry.answer);
  }
  return answers;
}

// Blocks the calling thread. On the main thread it therefore suits commands that finish on the
// pool; one that needs the main loop would run into the time limit. `count` is the total since the
// run began, so answers that came before the call count too.
bool CommandLog::wait_answered(const std::string& label, const std::string& name, size_t count) const {
  constexpr auto kTimeLimit = std::chrono::seconds(30);
  std::unique_lock lock(mutex_);
  const bool answered = changed_.wait_for(lock, kTimeLimit, [&] {
    size_t seen = 0;
    for (const Entry& entry : entries_) {
      if (entry.answered && entry.label == label && entry.name == name) ++seen;
    }
    return seen >= count;
  });
  if (!answered) ADD_FAILURE() << "timed out waiting for " << count << " answers to " << name << " from " << label;
  return answered;
}

bool CommandLog::idle() const {
  std::lock_guard lock(mutex_);
  // An empty log is idle as well, which is why settled() also asks for an answered start-up call.
  for (const Entry& entry : entries_) {
    if (!entry.answered) return false;
  }
  return true;
}

platform::Window* Program::window(const std::string& label) {
  if (!platform::harness::wait_until([&] { return app_.find_window(label) != nullptr; }, "window " + label)) {
    return nullptr;
  }
  platform::Window* window = app_.find_window(label);
  if (!platform::harness::wait_page_ready(*window)) return nullptr;
  // Looked up again because the wait ran the main loop, in which the window may have closed; the
  // earlier pointer could then be stale.
  return app_.find_window(label);
}

bool Program::window_gone(const std::string& label) {
  return platform::harness::wait_until([&] { return app_.find_window(label) == nullptr; }, label + " to close");
}

bool Program::settled(const std::string& label) {
  // Every page ends its start-up by asking for the sign-in state.
  return platform::harness::wait_until(
      [&] { return commands_.answered_count(label, "get_auth_state") > 0 && commands_.idle(); },
      "the start-up calls of " + label);
}

std::filesystem::path Program::database() const {
  Result<std::filesystem::path> folder = app_.app_data_dir();
  EXPECT_TRUE(folder.ok());
  // On failure the empty path is returned, with the failure already recorded, and the test goes
  // on.
  return folder.ok() ? *folder / "notes.db" : std::filesystem::path();
}

Result<int> run(const std::function<void(Program&)>& body, const RunOptions& options) {
  app::install_platform_log();
  EXPECT_TRUE(http::global_init().ok());
  platform::App app(config::build_app_context(config::embedded_assets()));
  std::unique_ptr<commands::WindowHost> windows = app::make_window_host(app);
  CommandLog log;
  // Declared after what the commands reach: the pool's threads are joined (and a command still
  // running answers its call into the log) before any of it goes.
  runtime::Runtime runtime(options.task_threads);
  const app::CommandContext context{app, runtime, *windows};
  // The handler refers to locals of this function, so commands must arrive while the loop below
  // runs.
  app.set_command_handler([&](platform::Call& call) { return observed_dispatch(context, log, call); });
  app.set_single_instance(options.single_instance);
  // The tests open no browser of the system's.
  app.set_url_launcher(options.url_launcher ? options.url_launcher : [](const std::string& url) -> Status {
    return Error("not opened in tests: " + url);
  });
  Result<int> status = platform::harness::run(
      app,
      [&](platform::App& a) {
        Program program(a, log);
        body(program);
        if (options.await_commands) {
          platform::harness::wait_until([&] { return log.idle(); }, "the commands in flight to be answered");
        }
      },
      app::setup_app);
  // As the program does once its last window has closed: long waits learn it and stop.
  runtime.request_stop();
  // The runtime is still alive here, so commands may be running and the hook can watch them stop.
  if (options.after_loop) options.after_loop();
  return status;
}

void PrintTo(const Placement& placement, std::ostream* os) {
  *os << placement.width << "x" << placement.height << " at " << placement.x << "," << placement.y;
}

Placement placement_of(const platform::Window& window) {
  const double scale = window.scale_factor();
  // The cast cuts the fraction towards zero: at scale 1.5, 301 physical pixels are 200.67 logical
  // ones and give 200.
  auto logical = [scale](int physical) { return static_cast<int>(physical / scale); };
  const platform::PhysicalPosition position = window.outer_position();
  const platform::PhysicalSize size = window.outer_size();
  return {logical(position.x), logical(position.y), logical(size.width), logical(size.height)};
}

HeldWriteLock::HeldWriteLock(const std::filesystem::path& database) {
  // A change the program is writing at this moment is let finish first.
  constexpr int kBusyTimeoutMs = 30'000;
  // The steps run in this order and stop at the first failure. The timeout has to be set before
  // BEGIN IMMEDIATE, the statement that waits for another writer; a plain BEGIN would not take the
  // write lock until the first write.
  if (sqlite3_open(database.c_str(), &connection_) != SQLITE_OK ||
      sqlite3_busy_timeout(connection_, kBusyTimeoutMs) != SQLITE_OK ||
      sqlite3_exec(connection_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot hold the write lock of " << database << ": " << sqlite3_errmsg(connection_);
  }
}

HeldWriteLock::~HeldWriteLock() {
  // When the constructor failed to take the lock there is no transaction to roll back; the error
  // is ignored and the connection still closed.
  sqlite3_exec(connection_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(connection_);
}

nlohmann::json query(const std::filesystem::path& database, const std::string& sql,
                     const std::vector<std::string>& parameters) {
  nlohmann::json rows = nlohmann::json::array();
  sqlite3* connection = nullptr;
  // Read-only also means that a missing file is an error instead of being created empty.
  if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(connection);
    // SQLite hands out a connection even when opening fails; it supplies the message above and has
    // to be closed.
    sqlite3_close(connection);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection);
    sqlite3_close(connection);
    return rows;
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    // SQL parameters count from 1, the vector from 0: parameters[0] binds ?1. SQLITE_TRANSIENT
    // makes SQLite copy the text.
    sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::object();
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const char* name = sqlite3_column_name(statement, column);
      switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
          row[name] = sqlite3_column_int64(statement, column);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        // Reals arrive here too, so a stored 1.5 becomes the string "1.5"; compare it as text.
        default:
          row[name] = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop also ends on an error, such as a locked database. The rows read so far are still
  // returned, together with the failure. The message is read before finalize and close, while it
  // still belongs to this statement.
  if (step != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(connection);
  sqlite3_finalize(statement);
  sqlite3_close(connection);
  return rows;
}

nlohmann::json page(platform::Window& window, const std::string& body,
                    const std::map<std::string, std::string>& arguments) {
  const std::string label = window.label();  // the page may close its window while it runs
  Result<nlohmann::json> value = platform::harness::eval(window, body, arguments);
  if (!value.ok()) {
    ADD_FAILURE() << "in " << label << ": " << body << ": " << value.error().message();
    // Becomes JSON null, which a body without a result may give as well; the recorded failure
    // tells them apart.
    return nullptr;
  }
  return *value;
}

bool wait_for(platform::Window& window, const std::string& expression, const std::string& what) {
  return platform::harness::wait_until(
      [&] {
        // The text is placed inside Boolean(...), so it must be one expression without a
        // semicolon. Any truthy value will do: document.querySelector("h1") holds once the element
        // exists. An evaluation error counts as not yet true and is tried again until the harness
        // gives up.
        Result<nlohmann::json> holds = platform::harness::eval(window, "return Boolean(" + expression + ");");
        return holds.ok() && *holds == true;
      },
      what);
}

std::string create_note(platform::Window& window, const std::string& title) {
  platform::harness::PageAnswer created = platform::harness::invoke(
      window, "create_note",
      nlohmann::json{{"request", {{"type", "text"}, {"title", title}, {"content", ""}, {"color", "sand"}}}}.dump());
  EXPECT_TRUE(created.ok) << created.error;
  // A successful answer must carry a string "id"; at() and get() throw otherwise.
  return created.ok ? created.value.at("id").get<std::string>() : std::string();
}

platform::harness::PageAnswer open_note_window(platform::Window& window, const std::string& id) {
  // A refusal is not recorded as a failure here, unlike in create_note(); the caller checks the
  // answer.
  return platform::harness::invoke(window, "open_note_window", nlohmann::json{{"request", {{"noteId", id}}}}.dump());
}

}  // namespace vellumark::program_test
