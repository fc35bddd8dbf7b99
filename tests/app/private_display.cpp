#include "private_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vellumark::x11 {
namespace {

// Long enough for a server to start on a loaded machine.
constexpr int kStartLimitMs = 30'000;

// Reads the display number the server writes once it is ready; empty when none comes.
std::string read_display_number(int fd) {
  std::string number;
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, kStartLimitMs) > 0) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  return number;
}

// A window listed a moment ago may be gone by the time it is asked about or sent a message: the
// program closes its windows on its own. Xlib's default handler would end the test for that; such a
// window is simply no longer there. Any other error still ends the test, with its text.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, error->request_code);
  std::abort();
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  // The write end, under a number of its own, is the one descriptor the server inherits.
  const int server_end = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], server_end);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string fd_text = std::to_string(server_end);
  const char* argv[] = {"Xvfb",        "-displayfd", fd_text.c_str(), "-screen", "0",
                        "1280x800x24", "-nolisten",  "tcp",           nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", std::strerror(spawned));
    ::close(ready[0]);
    return;
  }
  server_ = pid;
  const std::string number = read_display_number(ready[0]);
  ::close(ready[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  XSetErrorHandler(ignore_vanished_windows);
  display_ = XOpenDisplay(name_.c_str());
  if (display_ != nullptr) XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
}

PrivateDisplay::~PrivateDisplay() {
  if (display_ != nullptr) XCloseDisplay(display_);
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }
}

long PrivateDisplay::pid_of(unsigned long window) const {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &left, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

std::vector<TopWindow> PrivateDisplay::windows() const {
  std::vector<TopWindow> shown;
  if (display_ == nullptr) return shown;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return shown;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
    shown.push_back({children[i], attributes.x, attributes.y, attributes.width, attributes.height, pid_of(children[i])});
  }
  if (children != nullptr) XFree(children);
  return shown;
}

bool PrivateDisplay::wait_for_change(std::chrono::milliseconds limit) {
  if (display_ == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    bool changed = false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify || event.type == UnmapNotify || event.type == DestroyNotify) changed = true;
    }
    if (changed) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{ConnectionNumber(display_), POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

bool PrivateDisplay::wait_until(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  if (display_ == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
    if (holds()) return true;
    // The check's own requests may have read an event in; it is not waited for on the socket again.
    if (XEventsQueued(display_, QueuedAlready) > 0) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{ConnectionNumber(display_), POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

unsigned long PrivateDisplay::cover() {
  if (display_ == nullptr) return 0;
  const int screen = DefaultScreen(display_);
  Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                                      static_cast<unsigned int>(DisplayWidth(display_, screen)),
                                      static_cast<unsigned int>(DisplayHeight(display_, screen)), 0, 0, 0);
  XSelectInput(display_, window, FocusChangeMask);
  XMapRaised(display_, window);
  // Focus can go only to a window that is shown; without a window manager it is shown at once.
  XSync(display_, False);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  return window;
}

unsigned long PrivateDisplay::focused() const {
  if (display_ == nullptr) return 0;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  const Window root_window = DefaultRootWindow(display_);
  if (focus == None || focus == PointerRoot || focus == root_window) return 0;
  // Up to the child of the root: a program may focus a window inside its top-level one.
  while (true) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, focus, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root_window) return focus;
    focus = parent;
  }
}

void PrivateDisplay::click(int x, int y) {
  if (display_ == nullptr) return;
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
}

void PrivateDisplay::close(unsigned long window) {
  if (display_ == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

}  // namespace vellumark::x11
