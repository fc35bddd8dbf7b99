/*
 * Tests a rectangle against the default display's monitors until one overlaps.
 */
#include "platform/monitors.h"

#include <gtk/gtk.h>

#include <cassert>

#include "platform/main_thread.h"

namespace platform {

bool intersects_a_monitor(int x, int y, int width, int height) {
  assert(is_main_thread());
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  const GdkRectangle window{x, y, width, height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle monitor;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &monitor);
    // Touching edges do not count: a window at x 1920 misses a monitor that spans 0 to 1919.
    if (gdk_rectangle_intersect(&window, &monitor, nullptr)) return true;
  }
  return false;
}

}  // namespace platform
