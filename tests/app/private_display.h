// An X server of a test's own (Xvfb), for a test that acts on the built program from outside as a
// user and a window manager do: clicks land on its windows, never on those of the tests that run
// beside it. Kept apart from the tests: Xlib's macros clash with GoogleTest and our types.
#pragma once

#include <chrono>
#include <functional>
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
  long pid = 0;  // the process that made it, as it says (_NET_WM_PID); 0 when it does not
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

  // Waits until `holds()` is true, asking again after every event the server sends: windows shown,
  // hidden, destroyed or restacked, and the focus leaving a window of the test's own. False when it
  // does not hold within `limit`.
  bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit);

  // Shows a window of the test's own over the whole screen, on top of every other and holding the
  // keyboard focus, as another program's window does that the user is working in. Its id.
  unsigned long cover();
  // The top-level window that holds the keyboard focus; 0 when none does.
  unsigned long focused() const;

  // A click of the first button at (x, y) on the screen, through the server's test extension.
  void click(int x, int y);
  // Asks the window to close, as a window manager's close does (WM_DELETE_WINDOW).
  void close(unsigned long window);

 private:
  long pid_of(unsigned long window) const;

  int server_ = -1;  // the server's process id
  Display* display_ = nullptr;
  std::string name_;
};

}  // namespace vellumark::x11
