/*
 * Starts the built program on a private X display and acts on it from outside, through window
 * lists, clicks and close requests, while its output goes to files. Windows are found by process
 * id, so several runs can share one display. Waits look again after a change on the display or a
 * pause, until the awaited state holds or kHangLimit passes. The window waits then record a test
 * failure and return an empty or false result; end_after_closing leaves that judgement to its
 * caller.
 */
#include "program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vellumark {
namespace {

using namespace std::chrono_literals;
using x11::TopWindow;

// Later layers win: the folder's base environment, then the display's name, then the caller's
// changes, which can replace even DISPLAY.
program_process::Environment environment(const x11::PrivateDisplay& display, const std::filesystem::path& folder,
                                         const program_process::Environment& changes) {
  program_process::Environment environment = program_process::environment_in(folder);
  environment["DISPLAY"] = display.name();
  for (const auto& [name, value] : changes) environment[name] = value;
  return environment;
}

int open_output(const std::filesystem::path& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// A file that cannot be opened reads as empty text. Each call opens the path anew and reads from
// its beginning, so it also works while the program still writes.
std::string read_file(const std::filesystem::path& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

}  // namespace

// Members are initialised in the order the header declares them: the paths before the descriptors,
// and both descriptors before the process that takes them.
ProgramRun::ProgramRun(x11::PrivateDisplay& display, const std::filesystem::path& folder, const std::string& tag,
                       const program_process::Environment& changes)
    : display_(display),
      out_path_(folder / (tag + "out.txt")),
      err_path_(folder / (tag + "err.txt")),
      out_(open_output(out_path_)),
      err_(open_output(err_path_)),
      process_(environment(display, folder, changes), folder, out_, err_) {}

ProgramRun::~ProgramRun() {
  ::close(out_);
  ::close(err_);
}

std::optional<TopWindow> ProgramRun::library() {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const TopWindow& window : display_.windows()) {
      // The pid alone would also match a note window of this run, hence the size.
      if (window.pid == process_.pid() && window.width == kLibraryWidth && window.height == kLibraryHeight) {
        return window;
      }
    }
    // A program that has ended can show no window, so this spares the rest of the 60 s.
    if (process_.wait(0ms)) break;
    display_.wait_for_change(1s);
  }
  ADD_FAILURE() << "no library window; stderr:\n" << errors();
  return std::nullopt;
}

std::optional<TopWindow> ProgramRun::open_note_by_clicking(const TopWindow& library, Point point) {
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    display_.click(library.x + point.x, library.y + point.y);
    // The page may not be ready for the click yet; then the next one counts.
    display_.wait_for_change(500ms);
    for (const TopWindow& window : display_.windows()) {
      if (window.id != library.id && window.pid == process_.pid()) return window;
    }
  }
  ADD_FAILURE() << "no note window opened; stderr:\n" << errors();
  return std::nullopt;
}

bool ProgramRun::close(const TopWindow& window) {
  display_.close(window.id);
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto shown = display_.windows();
    if (std::none_of(shown.begin(), shown.end(), [&](const TopWindow& w) { return w.id == window.id; })) {
      return true;
    }
    display_.wait_for_change(1s);
  }
  ADD_FAILURE() << "window " << window.id << " did not close";
  return false;
}

std::optional<TopWindow> ProgramRun::ready_library(Point card) {
  std::optional<TopWindow> shown = library();
  if (!shown) return std::nullopt;
  std::optional<TopWindow> note = open_note_by_clicking(*shown, card);
  if (!note || !close(*note)) return std::nullopt;
  return shown;
}

void ProgramRun::click(const TopWindow& library, Point point) {
  display_.click(library.x + point.x, library.y + point.y);
}

ProgramRun::End ProgramRun::end_after_closing(const TopWindow& library) {
  // Taken before the request, so after_close covers the close itself.
  const auto closed_at = std::chrono::steady_clock::now();
  display_.close(library.id);
  End end;
  const auto deadline = closed_at + kHangLimit;
  while (!end.exit && std::chrono::steady_clock::now() < deadline) {
    for (const TopWindow& window : display_.windows()) {
      if (window.id != library.id && window.pid == process_.pid()) display_.close(window.id);
    }
    // The short wait limits how late the exit is noticed, and so how much too long after_close can
    // be.
    display_.wait_for_change(100ms);
    end.exit = process_.wait(0ms);
  }
  end.after_close =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed_at);
  return end;
}

std::string ProgramRun::output() const { return read_file(out_path_); }

std::string ProgramRun::errors() const { return read_file(err_path_); }

}  // namespace vellumark
