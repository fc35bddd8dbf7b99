// Runs the whole program in the test process: the embedded page in the real engine, the start-up
// hook and the command handler wired as the program wires them, a private data folder. Tests drive
// the pages, await page promises and main-loop conditions, and read notes.db from its file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "harness.h"
#include "platform/app.h"

typedef struct sqlite3 sqlite3;

namespace vellumark::program_test {

// The commands that reached the program's handler: who sent which, and which were answered. Lets a
// test wait until a window's page has nothing in flight instead of guessing. Thread-safe.
class CommandLog {
 public:
  void started(const std::string& label, const std::string& name);
  void answered(const std::string& label, const std::string& name, bool ok = true, std::string text = {});

  // How many calls of `name` the window `label` has sent, and how many were answered.
  size_t sent(const std::string& label, const std::string& name) const;
  size_t answered_count(const std::string& label, const std::string& name) const;
  // The names of the calls the window `label` has sent, in the order they reached the program.
  std::vector<std::string> names(const std::string& label) const;
  // The answers to the calls of `name` from `label` so far, in the order sent: the result's JSON
  // text, or "error: " and the rejection's text.
  std::vector<std::string> answers(const std::string& label, const std::string& name) const;
  // No call of any window waits for its answer.
  bool idle() const;
  // Waits, without running the main loop, until `count` calls of `name` from `label` are answered;
  // false (and a test failure) when they are not within the time limit.
  bool wait_answered(const std::string& label, const std::string& name, size_t count) const;

 private:
  struct Entry {
    std::string label;
    std::string name;
    bool answered = false;
    std::string answer;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;  // GUARDED_BY(mutex_)
};

// What a test body works with. Every member runs on the main thread.
class Program {
 public:
  Program(platform::App& app, const CommandLog& commands) : app_(app), commands_(commands) {}

  platform::App& app() { return app_; }
  const CommandLog& commands() const { return commands_; }

  // Waits until a window with `label` is open and its page is ready; nullptr (and a failure) when
  // none comes.
  platform::Window* window(const std::string& label);
  // Waits until no window with `label` is open.
  bool window_gone(const std::string& label);
  // Waits until the page of `label` has sent its start-up calls and every call is answered: the
  // page's own loading is over, so later store changes reach it only through what the test does.
  bool settled(const std::string& label);

  // The notes.db the program opened.
  std::filesystem::path database() const;

 private:
  platform::App& app_;
  const CommandLog& commands_;
};

struct RunOptions {
  // Threads of the runtime's task pool.
  size_t task_threads = 4;
  // Once the body has returned, wait until every command in flight is answered before the windows
  // close, so that all the body started has reached notes.db.
  bool await_commands = true;
  // Runs once the main loop has ended and the runtime's stop token is raised, before the runtime
  // goes (which waits for the commands still running).
  std::function<void()> after_loop;
  // Opens the URLs the page asks the system to open (the sign-in page), on the main thread; when
  // empty, every URL is refused.
  platform::UrlLauncher url_launcher;
  // One running instance per data folder, as the program keeps: another start of the program on
  // this run's data folder reaches this run. Off by default, as the runs of one test process share
  // their data folder but never run at once.
  bool single_instance = false;
};

// Runs the program with `body`, started once start-up is over. When the body returns, the harness
// closes the windows. The exit status of the run.
Result<int> run(const std::function<void(Program&)>& body, const RunOptions& options = {});

// A window's outer position and size in logical pixels, as note windows are opened and placed.
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Placement&) const = default;
};
void PrintTo(const Placement& placement, std::ostream* os);
// Where the window stands now. REQUIRES: main thread.
Placement placement_of(const platform::Window& window);

// Another process's hold on notes.db's write lock (BEGIN IMMEDIATE on a connection of its own),
// from construction until destruction, which rolls it back.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::filesystem::path& database);
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  ~HeldWriteLock();

 private:
  sqlite3* connection_ = nullptr;
};

// Rows of `sql` on its own read-only connection to `database`, each an object keyed by column name
// (integers as numbers, NULL as null, the rest as text); `parameters` bind ?1, ?2 ... as text.
nlohmann::json query(const std::filesystem::path& database, const std::string& sql,
                     const std::vector<std::string>& parameters = {});

// Awaits an async JavaScript function body in the window's page; fails the test on an engine
// error and answers null then.
nlohmann::json page(platform::Window& window, const std::string& body,
                    const std::map<std::string, std::string>& arguments = {});

// Waits until the JavaScript expression holds in the window's page.
bool wait_for(platform::Window& window, const std::string& expression, const std::string& what);

// Creates a text note from the window's page; its identifier ("" and a failure when refused).
std::string create_note(platform::Window& window, const std::string& title);
// Asks from the window's page for the note's window, awaited.
platform::harness::PageAnswer open_note_window(platform::Window& window, const std::string& id);

}  // namespace vellumark::program_test
