// An X server of a test's own (Xvfb), for a test that acts on the built program from outside as a
// user and a window manager do: clicks land on its windows, never on those of the tests that run
// beside it. Kept apart from the tests: Xlib's macros clash with GoogleTest and our types.
#pragma once

#include <chrono>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vellumark::x11 {

// A top-level window as it shows on the screen.
struct TopWindow {
  unsigned long id = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class PrivateDisplay {
 public:
  // Starts the server and connects to it; ok() tells whether it worked.
  PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay();

  bool ok() const { return display_ != nullptr; }
  // What DISPLAY names it, ":N".
  const std::string& name() const { return name_; }

  // The windows shown on the screen now, bottom first.
  std::vector<TopWindow> windows() const;
  // Waits until a window is shown, hidden or destroyed, at most `limit`; false when none was.
  bool wait_for_change(std::chrono::milliseconds limit);

  // A click of the first button at (x, y) on the screen, through the server's test extension.
  void click(int x, int y);
  // Asks the window to close, as a window manager's close does (WM_DELETE_WINDOW).
  void close(unsigned long window);

 private:
  int server_ = -1;  // the server's process id
  Display* display_ = nullptr;
  std::string name_;
};

}  // namespace vellumark::x11
