// A second start of the built program while one runs: on the same data folder it brings the running
// program's library forward and ends with status 0, before it opens notes.db; on another data folder,
// or where there is no session bus to find the running one on, it runs alongside.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "private_display.h"
#include "process.h"
#include "program.h"
#include "program_run.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using x11::TopWindow;

// A session bus address that leads nowhere: a start with it finds no bus.
constexpr const char* kNoBus = "unix:path=/nonexistent/vellumark-test-bus";

// The second start's data folder.
enum class Folder {
  same,     // the first's, named as the first names it
  linked,   // the first's, named through a symbolic link to it
  another,  // a folder of its own
};

struct SecondStartCase {
  const char* name;
  Folder folder;
  program_process::Environment changes;  // for both starts
  bool hands_over;                       // the second ends at once and the first's library comes forward
  VELLUMARK_PRINT_AS_NAME(SecondStartCase)
};

const SecondStartCase kSecondStarts[] = {
    {"OnTheSameDataFolder", Folder::same, {}, true},
    {"OnTheSameDataFolderThroughALink", Folder::linked, {}, true},
    {"OnAnotherDataFolder", Folder::another, {}, false},
    {"OnTheSameDataFolderWithoutASessionBus", Folder::same, {{"DBUS_SESSION_BUS_ADDRESS", kNoBus}}, false},
};

// What a start wrote, but for the web engine's notice that the test run has turned GL off
// (GDK_GL=disable).
std::string said(const std::string& text) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find("Disabled hardware acceleration because GTK failed to initialize GL") !=
                            std::string::npos) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// The files made and opened in a folder (not below it) while the watch lives.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_OPEN) < 0) {
      ADD_FAILURE() << "cannot watch " << folder;
    }
  }
  ~FolderWatch() { close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until a file `name` has been made since the watch began, at most `limit`.
  bool made(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!(read_events(), made_.contains(name))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
        return false;
      }
    }
    return true;
  }
  // Whether a file `name` has been opened since the last forget().
  bool opened(const std::string& name) {
    read_events();
    return opened_.contains(name);
  }
  void forget() {
    read_events();
    opened_.clear();
  }

 private:
  void read_events() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n = 0; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) ((event->mask & IN_CREATE) != 0 ? made_ : opened_).insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  std::set<std::string> made_;
  std::set<std::string> opened_;
};

class SecondStart : public testing::TestWithParam<SecondStartCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << "cannot start an X server of the test's own (Xvfb)"; }

  // The window is the topmost one on the screen and holds the keyboard focus.
  bool in_front(unsigned long window) const {
    const auto shown = display_.windows();
    return !shown.empty() && shown.back().id == window && display_.focused() == window;
  }

  x11::PrivateDisplay display_;
};

TEST_P(SecondStart, EndsAfterBringingTheLibraryForwardOnlyOnTheSameFolderWithABus) {
  const SecondStartCase& c = GetParam();
  TempDir first_home;
  TempDir other_home;
  const fs::path data_folder = program_process::database_in(first_home.path()).parent_path();
  fs::create_directories(data_folder);
  FolderWatch watch(data_folder);
  ProgramRun first(display_, first_home.path(), "first-", c.changes);
  const std::optional<TopWindow> library = first.library();
  ASSERT_TRUE(library);
  // Its log beside notes.db comes once it has opened notes.db: from here on, an open is another's.
  ASSERT_TRUE(watch.made("notes.db-wal", kHangLimit));
  watch.forget();
  // Another program's window over it, the one the user works in.
  const unsigned long cover = display_.cover();
  ASSERT_TRUE(in_front(cover));

  program_process::Environment changes = c.changes;
  if (c.folder == Folder::linked) {
    fs::create_directory_symlink(first_home / "data", other_home / "data-link");
    changes["XDG_DATA_HOME"] = (other_home / "data-link").string();
  }
  ProgramRun second(display_, c.folder == Folder::same ? first_home.path() : other_home.path(), "second-", changes);
  if (c.hands_over) {
    const auto exit = second.ended(kHangLimit);
    ASSERT_TRUE(exit) << "the second start still runs; its stderr:\n" << second.errors();
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0);
    EXPECT_FALSE(watch.opened("notes.db")) << "it ended before it opened notes.db";
    EXPECT_TRUE(display_.wait_until([&] { return in_front(library->id); }, kHangLimit))
        << "the running program's library came forward";
  } else {
    const std::optional<TopWindow> own = second.library();
    ASSERT_TRUE(own) << "the second start shows a library of its own";
    EXPECT_NE(own->id, library->id);
    const ProgramRun::End end = second.end_after_closing(*own);
    ASSERT_TRUE(end.exit);
    EXPECT_TRUE(end.exit->exited);
    EXPECT_EQ(end.exit->status, 0);
    if (c.folder == Folder::same) {
      EXPECT_TRUE(watch.opened("notes.db")) << "the watch sees a start that runs open notes.db";
    }
  }
  EXPECT_FALSE(first.ended(0ms)) << "the first program still runs; its stderr:\n" << first.errors();
  const ProgramRun::End end = first.end_after_closing(*library);
  ASSERT_TRUE(end.exit);
  EXPECT_TRUE(end.exit->exited);
  EXPECT_EQ(end.exit->status, 0);
  // Nothing alarming on either side: the default filter writes errors only.
  EXPECT_EQ(said(second.output() + second.errors()), "");
  EXPECT_EQ(said(first.output() + first.errors()), "");
}

INSTANTIATE_TEST_SUITE_P(Starts, SecondStart, testing::ValuesIn(kSecondStarts), testing_support::CaseName());

// The library closed while a note window stays on the desktop: a second start opens the library
// again, as a start would show it, and leaves the note where it is.
TEST(SecondStartWithoutLibrary, OpensTheLibraryAgain) {
  program_test::RunOptions options;
  options.single_instance = true;
  Result<int> status = program_test::run(
      [](program_test::Program& program) {
        platform::Window* main = program.window("main");
        ASSERT_NE(main, nullptr);
        const std::string id = program_test::create_note(*main, "Left on the desktop");
        ASSERT_TRUE(program_test::open_note_window(*main, id).ok);
        ASSERT_NE(program.window("note-" + id), nullptr);
        main->close();
        ASSERT_TRUE(program.window_gone("main"));

        TempDir home;
        program_process::Environment environment = program_process::environment_in(home.path());
        environment["XDG_DATA_HOME"] = std::getenv("XDG_DATA_HOME");  // this run's data folder
        const int out = open((home / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int err = open((home / "err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        program_process::Process second(environment, home.path(), out, err);
        close(out);
        close(err);
        ASSERT_TRUE(second.started());
        // The second start asks this run over the bus before it ends: the main loop runs meanwhile.
        bool ended = false;
        const guint watch = g_unix_fd_add(
            second.exit_fd(), G_IO_IN,
            [](gint, GIOCondition, gpointer flag) -> gboolean {
              *static_cast<bool*>(flag) = true;
              return G_SOURCE_REMOVE;
            },
            &ended);
        const bool in_time = platform::harness::wait_until([&] { return ended; }, "the second start to end");
        if (!in_time) g_source_remove(watch);
        ASSERT_TRUE(in_time);
        const auto exit = second.wait(0ms);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->status, 0);

        EXPECT_NE(program.window("main"), nullptr) << "the library opened again";
        EXPECT_NE(program.app().find_window("note-" + id), nullptr) << "the note window stays";
      },
      options);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace vellumark
