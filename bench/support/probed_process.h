// Starts a page program (the real vellumark binary or the bare web view) as its own process with
// the page probe preloaded (support/page_probe.cpp), and reads when its pages were drawn.
//
// Times are CLOCK_MONOTONIC nanoseconds since the moment just before the program was forked, so a
// mark's time is the whole start: exec, the program's set-up, the web processes, the page's loading
// and its first painted frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumark::bench {

// A scratch folder standing in for the user's home: the program's data, cache and configuration
// folders (XDG_*_HOME) are inside it, so every run starts from nothing. Removed on destruction.
class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Where the program keeps notes.db.
  std::filesystem::path app_data_dir() const;

 private:
  std::filesystem::path path_;
};

// Writes the sample notes `first` .. `first + count - 1` (support/sample_store.h) into notes.db of
// `home` through the store's own API. The library lists the last one first.
Status fill_notes(const ScratchHome& home, int count, int first = 0);

class ProbedProcess {
 public:
  // Forks and execs `program` with the probe preloaded and the folders of `home`.
  static Result<std::unique_ptr<ProbedProcess>> start(const std::filesystem::path& program, const ScratchHome& home);

  // Ends the program (SIGTERM to its process, SIGKILL if it has not gone after 5 s), reaps it and
  // waits up to 5 s for the processes it had started to end with it.
  ~ProbedProcess();
  ProbedProcess(const ProbedProcess&) = delete;
  ProbedProcess& operator=(const ProbedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Nanoseconds from the start to the next report of `mark` not yet taken; fails when the program
  // ends or `timeout` passes first.
  Result<int64_t> wait_for(std::string_view mark, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Clicks the library's `index`-th note card and returns when the click was made, in the same
  // time base as wait_for.
  Result<int64_t> click_card(int index);

  // Waits `duration` while still taking in the program's reports.
  void idle(std::chrono::milliseconds duration);

  // Takes every report read so far whose mark holds `part`, as (mark, time), earliest first.
  std::vector<std::pair<std::string, int64_t>> take_marks(std::string_view part);

 private:
  ProbedProcess(pid_t pid, int64_t started, int marks_fd, int control_fd)
      : pid_(pid), started_(started), marks_fd_(marks_fd), control_fd_(control_fd) {}
  // Reads what is there within `timeout`; false when the program's end of the pipe has closed.
  bool read_marks(std::chrono::milliseconds timeout);

  const pid_t pid_;
  const int64_t started_;
  const int marks_fd_;
  const int control_fd_;
  std::string pending_;
  std::map<std::string, std::deque<int64_t>, std::less<>> marks_;
};

// The memory of `root` and every process below it, summed from /proc/<pid>/smaps_rollup, in KiB.
// PSS shares each page among all processes that map it, so its file-backed part (the libraries)
// falls when other programs on the machine map the same libraries; its anonymous part (the heaps)
// does not depend on other programs.
struct TreeMemory {
  uint64_t pss = 0;
  uint64_t pss_anon = 0;
  std::vector<std::pair<std::string, uint64_t>> processes;  // name, PSS; `root` first
};
TreeMemory tree_memory(pid_t root);

// The current time in the base ProbedProcess uses.
int64_t monotonic_ns();

// "load average 1.20 0.95 0.80" from /proc/loadavg.
std::string load_average();

}  // namespace vellumark::bench
