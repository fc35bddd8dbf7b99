// The built program run as a process of its own, as a user starts it: a private home and data
// folder, the environment changed as a test asks, its output to the descriptors the test gives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vellumark::program_process {

// Environment changes: a value sets the variable, nullopt unsets it.
using Environment = std::map<std::string, std::optional<std::string>>;

// A start with `folder` as home, with the data, cache and configuration folders below it, the
// default log filter and no colours.
Environment environment_in(const std::filesystem::path& folder);

// The program's notes.db for a start in `folder`.
std::filesystem::path database_in(const std::filesystem::path& folder);

// How the program ended.
struct Exit {
  bool exited = false;  // by itself, not by a signal
  int status = -1;      // its exit status, when it exited
};

// One run of the built program in a process group of its own: the web engine's helper processes
// are ended with it. Fails the test when it cannot start.
class Process {
 public:
  Process(const Environment& changes, const std::filesystem::path& folder, int out_fd, int err_fd);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills whatever is left of the group and reaps the program.
  ~Process();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Readable once the program has ended; -1 when it never started.
  int exit_fd() const { return exit_fd_; }
  void signal(int number) const;
  // Waits until the program has ended, at most `limit`; nullopt when it still runs.
  std::optional<Exit> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int exit_fd_ = -1;
  std::optional<Exit> exit_;
};

}  // namespace vellumark::program_process
