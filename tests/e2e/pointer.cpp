// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with GoogleTest and our types.
#include "pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace vellumark::pointer {
namespace {

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

}  // namespace

void move_to(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void press(bool down) {
  XTestFakeButtonEvent(x_display(), 1, down ? True : False, CurrentTime);
  XFlush(x_display());
}

bool grabbed() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  return gdk_display_device_is_grabbed(display, device);
}

}  // namespace vellumark::pointer
