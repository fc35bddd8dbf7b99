// One start of the built program on an X server of the test's own, acted on from outside as a user
// and a window manager do: its library window found on the screen, clicks, closes, its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "private_display.h"
#include "process.h"

namespace vellumark {

// Long enough for any start or end on a loaded machine; only a hung program ever reaches it.
inline constexpr std::chrono::seconds kHangLimit{60};
inline constexpr int kLibraryWidth = 800;  // the main window's size as configured
inline constexpr int kLibraryHeight = 600;

struct Point {
  int x = 0;
  int y = 0;
};

class ProgramRun {
 public:
  // Starts the program on `display` with `folder` as its home (its data folder below it) and the
  // environment changed further by `changes`. Its standard output and error go to files in
  // `folder` named after `tag`.
  ProgramRun(x11::PrivateDisplay& display, const std::filesystem::path& folder, const std::string& tag = "",
             const program_process::Environment& changes = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // This program's library window, once it shows.
  std::optional<x11::TopWindow> library();

  // Clicks `point` of the library until a note window shows: the page is ready once one does.
  std::optional<x11::TopWindow> open_note_by_clicking(const x11::TopWindow& library, Point point);

  // Closes the window as a window manager does and waits until it is gone.
  bool close(const x11::TopWindow& window);

  // The library once its page answers clicks: a click on `card` has opened that note's window, which
  // is closed again.
  std::optional<x11::TopWindow> ready_library(Point card);

  void click(const x11::TopWindow& library, Point point);

  // After the library's close: closes any note window that still opens (a command may have opened
  // it just before the end) and waits for the program to end. How it ended, and how long after
  // the library's close.
  struct End {
    std::optional<program_process::Exit> exit;
    std::chrono::milliseconds after_close{0};
  };
  End end_after_closing(const x11::TopWindow& library);

  // Waits until the program has ended by itself, at most `limit`; nullopt when it still runs.
  std::optional<program_process::Exit> ended(std::chrono::milliseconds limit) { return process_.wait(limit); }

  // What the program has written so far.
  std::string output() const;
  std::string errors() const;

 private:
  x11::PrivateDisplay& display_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  int out_;
  int err_;
  program_process::Process process_;
};

}  // namespace vellumark
