/*
 * Starts the built program in its own process group, with a changed environment and redirected
 * output, and follows it to its end. The constructor spawns it and opens a descriptor that turns
 * readable at its exit; wait() polls that descriptor, reaps the program and stores the result. The
 * destructor relies on that stored result to know whether the program has been reaped already.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "config/app_config.h"

extern char** environ;

namespace vellumark::program_process {
namespace {

std::vector<std::string> environment_with(const Environment& changes) {
  // Inherited entries named in `changes` are dropped first, so no name appears twice: an inherited
  // NO_COLOR=0 with a change to "1" leaves just NO_COLOR=1, and a nullopt change leaves nothing.
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

}  // namespace

Environment environment_in(const std::filesystem::path& folder) {
  return {{"HOME", (folder / "home").string()},
          {"XDG_DATA_HOME", (folder / "data").string()},
          {"XDG_CACHE_HOME", (folder / "cache").string()},
          {"XDG_CONFIG_HOME", (folder / "config").string()},
          {"VELLUMARK_LOG", std::nullopt},
          {"NO_COLOR", "1"}};
}

std::filesystem::path database_in(const std::filesystem::path& folder) {
  // Must follow XDG_DATA_HOME as environment_in() sets it.
  return folder / "data" / config::kIdentifier / "notes.db";
}

Process::Process(const Environment& changes, const std::filesystem::path& folder, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which is what lets the destructor address the
  // group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> environment = environment_with(changes);
  // Holds pointers into `environment`, which must stay unchanged until the spawn is done.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = VELLUMARK_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    pid_ = -1;
    return;
  }
  // Waiting on a descriptor gives wait() a time limit, which waitpid lacks, and does not reap the
  // program.
  exit_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process() {
  if (pid_ <= 0) return;
  // A stored exit means that wait() has reaped the pid, which must not be waited for a second
  // time.
  if (!exit_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  kill(-pid_, SIGKILL);  // whatever the program left running in its group
  if (exit_fd_ >= 0) close(exit_fd_);
}

void Process::signal(int number) const {
  if (pid_ > 0) kill(pid_, number);
}

std::optional<Exit> Process::wait(std::chrono::milliseconds limit) {
  // Later calls repeat the stored result; a program that did not start gives nullopt at once.
  if (exit_ || pid_ <= 0) return exit_;
  pollfd ended{exit_fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A signal to the test restarts the poll with the time left: 5000 ms interrupted after 2000 goes
  // on with 3000. Below zero it is cut to 0, as a negative timeout would wait without end.
  while (poll(&ended, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  }
  if ((ended.revents & POLLIN) == 0) return std::nullopt;
  int status = 0;
  waitpid(pid_, &status, 0);
  // An exit with code 2 gives {true, 2}; an end by SIGKILL gives {false, -1}.
  exit_ = Exit{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  return exit_;
}

}  // namespace vellumark::program_process
