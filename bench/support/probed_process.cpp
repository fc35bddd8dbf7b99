/*
 * Runs a program as a child process with the probe library preloaded and turns the text lines it
 * reports over a pipe into times since just before the fork. A second pipe carries click commands
 * the other way. read_marks() alone reads reports and files them by name in marks_, from which
 * wait_for() and take_marks() remove them. No thread reads in the background, so reports stay in
 * the pipe until wait_for() or idle() runs. The destructor and tree_memory() find descendant
 * processes by scanning /proc.
 */
#include "support/probed_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "config/app_config.h"
#include "db/database.h"
#include "support/sample_store.h"

extern char** environ;

namespace vellumark::bench {
namespace {

using std::chrono::milliseconds;

// Used twice in the destructor, for the program and then for its descendants, so teardown can take
// about 10 s.
constexpr milliseconds kEndGrace{5000};

// The probe library sits beside the benchmark programs.
std::filesystem::path probe_library() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return self.parent_path() / "libvellumark_page_probe.so";
}

// The descriptors are passed as plain numbers, which stay valid in the child because fork keeps
// descriptor numbers.
std::vector<std::string> child_environment(const ScratchHome& home, int marks_fd, int control_fd) {
  const std::map<std::string, std::string> overrides = {
      {"LD_PRELOAD", probe_library().string()},
      {"VELLUMARK_BENCH_PROBE_FD", std::to_string(marks_fd)},
      {"VELLUMARK_BENCH_CONTROL_FD", std::to_string(control_fd)},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
  };
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Inherited entries with an overridden name are dropped, so the child sees one value for it;
    // an inherited LD_PRELOAD is replaced, not extended.
    if (overrides.count(std::string(text.substr(0, text.find('=')))) == 0) variables.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
  return variables;
}

// The whole of a small file such as /proc/<pid>/stat; empty when it cannot be read.
std::string read_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // Reads until the end instead of asking for the size first, because files in /proc report a size
  // of 0.
  for (ssize_t n = read(fd, buffer, sizeof buffer); n > 0; n = read(fd, buffer, sizeof buffer)) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::string proc_file(pid_t pid, const char* name) { return read_file("/proc/" + std::to_string(pid) + "/" + name); }

// The state letter and the parent from /proc/<pid>/stat; state 0 when there is no such process.
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
};

ProcessStat process_stat(pid_t pid) {
  const std::string text = proc_file(pid, "stat");
  // The name in parentheses may hold spaces; " <state> <parent>" follows the last ')'.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 4 >= text.size()) return {};
  // In "42 (a b) S 17" the last ')' is at 7, so the state is at 9 and the parent's number starts
  // at 11.
  return {text[name_end + 2], static_cast<pid_t>(std::strtol(text.c_str() + name_end + 4, nullptr, 10))};
}

// A zombie has ended; only its parent's wait is missing.
bool process_running(pid_t pid) {
  const char state = process_stat(pid).state;
  return state != 0 && state != 'Z';
}

pid_t parent_of(pid_t pid) { return process_stat(pid).parent; }

// `root` and every process below it, `root` first.
std::vector<pid_t> process_tree(pid_t root) {
  // One pass over /proc groups pids by parent. A process that ends during the pass reads as parent
  // 0 and so stays out of the tree of a real root.
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    children[parent_of(pid)].push_back(pid);
  }
  std::vector<pid_t> tree = {root};
  // The list grows while it is walked, so the loop goes by index: push_back may move the elements.
  // Parents come before their children, and a root that has gone still yields itself.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// A "Name:   1234 kB" field of /proc/<pid>/smaps_rollup; 0 when missing.
uint64_t rollup_field(const std::string& rollup, std::string_view name) {
  // The leading newline keeps "Pss" from matching inside "SwapPss:", and the colon keeps it from
  // matching "Pss_Anon:". The 2 added below skips these two characters; strtoull then passes the
  // spaces and stops before " kB".
  const size_t line = rollup.find("\n" + std::string(name) + ":");
  return line == std::string::npos ? 0 : std::strtoull(rollup.c_str() + line + name.size() + 2, nullptr, 10);
}

std::string process_name(pid_t pid) {
  std::string name = proc_file(pid, "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string load_average() {
  const std::string text = read_file("/proc/loadavg");
  // "0.52 0.58 0.59 1/467 12345": the three averages come first.
  size_t end = 0;
  // With the text above, end moves through 4, 9 and 14, and the first 14 characters are kept. An
  // unreadable file gives npos at once and leaves the averages out.
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
  return "load average " + text.substr(0, end);
}

ScratchHome::ScratchHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellumark-bench-home-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// The home must outlive a process started in it; warm_up() gets this by declaring the home first.
ScratchHome::~ScratchHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchHome::app_data_dir() const { return path_ / "data" / config::kIdentifier; }

Status fill_notes(const ScratchHome& home, int count, int first) {
  auto database = db::open_database(home.app_data_dir() / "notes.db");
  if (!database.ok()) return std::move(database).error();
  return fill_notes(*database, count, first);
}

Result<std::unique_ptr<ProbedProcess>> ProbedProcess::start(const std::filesystem::path& program,
                                                            const ScratchHome& home) {
  // A write to a program that has ended must fail, not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  int marks[2];
  int control[2];
  // Close-on-exec keeps the parent's ends of the pipes out of the program, and both pipes out of
  // other programs started later.
  if (pipe2(marks, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(control, O_CLOEXEC) != 0) {
    close(marks[0]);
    close(marks[1]);
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  const std::vector<std::string> variables = child_environment(home, marks[1], control[0]);
  // envp points into the strings of variables, which must stay unchanged until exec. Everything
  // that allocates is done before the fork, since the child may not allocate.
  std::vector<char*> envp;
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // The program's own output would interleave with the report; it goes to a file in the home.
  const std::string log_path = (home.path() / "program.log").string();
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  const int64_t started = monotonic_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    fcntl(marks[1], F_SETFD, 0);
    // Clearing close-on-exec here affects the child's descriptors alone; the parent's copies keep
    // the flag.
    fcntl(control[0], F_SETFD, 0);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    execve(argv[0], argv, envp.data());
    // Reached when exec fails. start() has still succeeded by then; the failure shows up in
    // wait_for() as a program that ended before its report.
    _exit(127);
  }
  // The parent has to drop its copies of the child's ends. Otherwise read_marks() would never see
  // the end of the pipe, and a click sent to an ended program would not fail.
  close(marks[1]);
  close(control[0]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(marks[0]);
    close(control[1]);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  return std::unique_ptr<ProbedProcess>(new ProbedProcess(pid, started, marks[0], control[1]));
}

ProbedProcess::~ProbedProcess() {
  // Taken before the signal: once the program has gone, its children get another parent and can no
  // longer be found from pid_.
  const std::vector<pid_t> started_by_it = process_tree(pid_);
  close(control_fd_);
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
  int status = 0;
  // Zero means still running. Until it is reaped the pid cannot be reused, so the SIGKILL below
  // cannot hit another process.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  close(marks_fd_);
  // The web and network processes notice that their parent has gone and end by themselves; the
  // next run should not share the machine with them.
  const auto others_deadline = std::chrono::steady_clock::now() + kEndGrace;
  // Index 0 is the program itself, already reaped. The others share one deadline, and are watched
  // through /proc because waitpid works on direct children alone.
  for (size_t i = 1; i < started_by_it.size(); ++i) {
    while (process_running(started_by_it[i]) && std::chrono::steady_clock::now() < others_deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
}

bool ProbedProcess::read_marks(milliseconds timeout) {
  pollfd ready{marks_fd_, POLLIN, 0};
  const int polled = poll(&ready, 1, static_cast<int>(timeout.count()));
  // A timeout or an interrupting signal also returns true, so true does not mean a mark arrived;
  // callers loop against their own deadline.
  if (polled <= 0) return polled == 0 || errno == EINTR;
  char buffer[512];
  const ssize_t n = read(marks_fd_, buffer, sizeof buffer);
  if (n <= 0) return false;
  // A read can end in the middle of a line; the unfinished rest stays in pending_ for the next
  // call.
  pending_.append(buffer, static_cast<size_t>(n));
  for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // With started_ at 2000, the line "library 5000" stores 3000 under "library".
    marks_[line.substr(0, space)].push_back(std::stoll(line.substr(space + 1)) - started_);
  }
  return true;
}

Result<int64_t> ProbedProcess::wait_for(std::string_view mark, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = marks_.find(mark);
    // Stored marks are checked before the deadline, so one already read is returned even with a
    // zero timeout. A known mark may have an empty queue, since taking times leaves its key in
    // place.
    if (found != marks_.end() && !found->second.empty()) {
      const int64_t time = found->second.front();
      found->second.pop_front();
      return time;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left counts as expired.
    if (left.count() <= 0) return Error("no \"" + std::string(mark) + "\" report in time");
    if (!read_marks(left)) return Error("the program ended before its \"" + std::string(mark) + "\" report");
  }
}

Result<int64_t> ProbedProcess::click_card(int index) {
  const std::string command = "click " + std::to_string(index) + "\n";
  // SIGPIPE is ignored since start(), so writing to an ended program comes back here as an error.
  if (write(control_fd_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
    return Error(std::string("cannot reach the program: ") + std::strerror(errno));
  }
  // This takes the oldest "click" report not yet taken; commands and reports are matched by order
  // alone.
  return wait_for("click");
}

void ProbedProcess::idle(milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (!read_marks(std::chrono::duration_cast<milliseconds>(deadline - now))) {
      // Once the pipe has closed, read_marks() returns immediately, so the rest is slept through
      // instead of spinning.
      std::this_thread::sleep_for(deadline - now);
    }
  }
}

// Returns what earlier calls have stored and does not read the pipe; call idle() first to collect
// late reports. An empty part matches every mark.
std::vector<std::pair<std::string, int64_t>> ProbedProcess::take_marks(std::string_view part) {
  std::vector<std::pair<std::string, int64_t>> taken;
  for (auto& [mark, times] : marks_) {
    if (mark.find(part) == std::string::npos) continue;
    for (int64_t time : times) taken.emplace_back(mark, time);
    times.clear();
  }
  // The map yields marks in name order, so the times have to be sorted across names.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return taken;
}

TreeMemory tree_memory(pid_t root) {
  TreeMemory memory;
  // A process that ends after the scan gives empty files: it is still listed, with a PSS of 0.
  for (pid_t pid : process_tree(root)) {
    const std::string rollup = proc_file(pid, "smaps_rollup");
    const uint64_t pss = rollup_field(rollup, "Pss");
    memory.pss += pss;
    memory.pss_anon += rollup_field(rollup, "Pss_Anon");
    memory.processes.emplace_back(process_name(pid), pss);
  }
  return memory;
}

}  // namespace vellumark::bench
