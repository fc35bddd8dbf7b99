// Start-up of the built program, run as a process of its own: what a failed start reports, and the
// start-up log line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "process.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;

// Long enough for any start on a loaded machine; only a hung program ever reaches it.
constexpr auto kTimeLimit = std::chrono::seconds(60);

struct Start {
  program_process::Environment environment;
  fs::path folder;             // the working folder
  fs::path stop_when_created;  // ended with SIGTERM once this file appears; empty: runs to its end
};

struct Outcome {
  bool exited = false;         // ended by itself
  int status = -1;             // its exit status, when it did
  bool ended_by_test = false;  // SIGTERM after the awaited file appeared
  std::string out;
  std::string err;
};

// Reads what the pipe holds now; false at its end.
bool read_some(int fd, std::string& into) {
  std::array<char, 4096> buffer{};
  while (true) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

// True when an IN_CREATE event named `name`.
bool created(int inotify, const std::string& name) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool seen = false;
  ssize_t n = 0;
  while ((n = read(inotify, buffer.data(), buffer.size())) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (event->len > 0 && name == event->name) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

// Runs the built program and waits for its end, within the time limit.
Outcome run_program(const Start& start) {
  Outcome outcome;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  int watch = -1;
  if (!start.stop_when_created.empty()) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, start.stop_when_created.parent_path().c_str(), IN_CREATE) < 0) {
      ADD_FAILURE() << "inotify on " << start.stop_when_created.parent_path() << ": " << std::strerror(errno);
    }
  }
  std::optional<program_process::Exit> exit;
  {
    program_process::Process program(start.environment, start.folder, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    bool out_open = true;
    bool err_open = true;
    while (program.started() && !exit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::array<pollfd, 4> fds = {pollfd{out_open ? out[0] : -1, POLLIN, 0}, pollfd{err_open ? err[0] : -1, POLLIN, 0},
                                   pollfd{program.exit_fd(), POLLIN, 0}, pollfd{watch, POLLIN, 0}};
      if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) out_open = read_some(out[0], outcome.out);
      if (fds[1].revents != 0) err_open = read_some(err[0], outcome.err);
      if (fds[3].revents != 0 && created(watch, start.stop_when_created.filename().string()) &&
          !outcome.ended_by_test) {
        outcome.ended_by_test = true;
        program.signal(SIGTERM);
      }
      if (fds[2].revents != 0) exit = program.wait(std::chrono::milliseconds(0));
    }
    if (program.started() && !exit) {
      ADD_FAILURE() << "the program did not end within " << kTimeLimit.count() << " s; stderr:\n" << outcome.err;
    }
  }  // ends what is left of the program's group
  read_some(out[0], outcome.out);
  read_some(err[0], outcome.err);
  if (exit) {
    outcome.exited = exit->exited;
    outcome.status = exit->status;
  }
  for (int fd : {out[0], err[0], watch}) {
    if (fd >= 0) close(fd);
  }
  return outcome;
}

size_t count_lines_with(const std::string& text, const std::string& part, std::string* last = nullptr) {
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) == std::string::npos) continue;
    ++count;
    if (last != nullptr) *last = line;
  }
  return count;
}

struct FailedStart {
  const char* name;
  // nullptr: unset; "@": the start's own folder; any other text is taken as it is.
  const char* home;
  const char* data_home;
  bool folder_where_db_goes;
  const char* message;
  const char* cause;  // what lies beneath the message, never shown; nullptr: nothing
  VELLUMARK_PRINT_AS_NAME(FailedStart)
};

class FailedStartup : public testing::TestWithParam<FailedStart> {};

TEST_P(FailedStartup, EndsWith101AndTheReason) {
  const FailedStart& c = GetParam();
  testing_support::TempDir temp;
  Start start{program_process::environment_in(temp.path()), temp.path(), {}};
  auto value = [](const char* text, const fs::path& own) -> std::optional<std::string> {
    if (text == nullptr) return std::nullopt;
    return std::string(text) == "@" ? own.string() : std::string(text);
  };
  start.environment["HOME"] = value(c.home, temp.path() / "home");
  start.environment["XDG_DATA_HOME"] = value(c.data_home, temp.path() / "data");
  if (c.folder_where_db_goes) fs::create_directories(temp.path() / "data" / config::kIdentifier / "notes.db");

  Outcome outcome = run_program(start);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 101);
  EXPECT_EQ(count_lines_with(outcome.err, c.message), 1u) << outcome.err;
  std::string line;
  count_lines_with(outcome.err, "Failed to setup app: ", &line);
  EXPECT_EQ(line, c.message) << "the whole reason, nothing after it";
  // With the default filter the log stays silent: no second copy of the reason, and no cause.
  EXPECT_EQ(outcome.out, "");
  if (c.cause != nullptr) {
    EXPECT_EQ(outcome.err.find(c.cause), std::string::npos) << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, FailedStartup,
    testing::Values(
        FailedStart{"FolderWhereTheDatabaseGoes", "@", "@", true,
                    "Failed to setup app: error encountered during setup hook: Failed to open database connection",
                    "unable to open database file"},
        FailedStart{"NoHomeNoDataFolder", nullptr, nullptr, false,
                    "Failed to setup app: error encountered during setup hook: unknown path", nullptr},
        FailedStart{"RelativeHomeAndDataFolder", "home", "data", false,
                    "Failed to setup app: error encountered during setup hook: unknown path", nullptr}),
    testing_support::CaseName());

struct LogFilter {
  const char* name;
  const char* filter;  // nullptr: unset
  size_t lines;
  VELLUMARK_PRINT_AS_NAME(LogFilter)
};

class StartupLog : public testing::TestWithParam<LogFilter> {};

// The start is ended once notes.db appears: the line, when written, comes before the database is
// opened.
TEST_P(StartupLog, InitializingLineOnlyWhenTheFilterAdmitsIt) {
  const LogFilter& c = GetParam();
  testing_support::TempDir temp;
  const fs::path folder = temp.path() / "data" / config::kIdentifier;
  fs::create_directories(folder);
  Start start{program_process::environment_in(temp.path()), temp.path(), folder / "notes.db"};
  if (c.filter != nullptr) start.environment["VELLUMARK_LOG"] = c.filter;

  Outcome outcome = run_program(start);
  EXPECT_TRUE(outcome.ended_by_test) << "notes.db never appeared; stderr:\n" << outcome.err;
  std::string line;
  EXPECT_EQ(count_lines_with(outcome.out, "Initializing database at ", &line), c.lines) << outcome.out;
  if (c.lines > 0) {
    EXPECT_TRUE(line.ends_with("INFO notes_app: Initializing database at " + (folder / "notes.db").string())) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupLog,
                         testing::Values(LogFilter{"DefaultFilter", nullptr, 0},
                                         LogFilter{"StartupTargetAtInfo", "notes_app=info", 1},
                                         LogFilter{"OnlyTheDatabaseTarget", "notes_app::db=info", 0}),
                         testing_support::CaseName());

}  // namespace
}  // namespace vellumark
