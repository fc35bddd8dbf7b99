/*
 * Builds a GTK window around one WebKit view, carries out its operations and turns GTK signals
 * into window state and page events. build() creates the widgets and connects the signals;
 * apply_settings() then needs those widgets to configure the window, show it and load the page.
 * The signal handlers receive the bare Window pointer, so each connection is recorded and the
 * destructor cuts it before the object goes. Button presses are kept for a later start_dragging(),
 * and on frameless resizable windows a press near the edge starts a resize instead.
 */
#include "platform/window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro; ours is base::Status

#include <cassert>
#include <cmath>
#include <optional>

#include "platform/app_core.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "platform/origin.h"

namespace platform {
namespace {

// How far from the edge of a frameless window a press starts a resize, in logical pixels.
constexpr double kResizeZone = 5;

// Corners are tested before sides, since a point in a corner also lies on two sides. In an 800 by
// 600 view, x from 0 up to but not including 5 is left and x from 795 is right, so (3, 2) gives
// north-west, (3, 300) west and (400, 300) nothing. In a view too small to keep the zones apart,
// top and left win.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
  bool left = x < kResizeZone;
  bool right = x >= width - kResizeZone;
  bool top = y < kResizeZone;
  bool bottom = y >= height - kResizeZone;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// These are CSS cursor names, which GDK looks up in the cursor theme. The switch has no default,
// so the last return covers a value outside the enum.
const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

// Rounds to the nearest integer, halves away from zero: 800.5 becomes 801 and -10.5 becomes -11. A
// bare cast would cut towards zero.
int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

}  // namespace

// Window names these two functions as friends, so code outside the class can reach the core and
// the id without being a friend itself.
AppCore& core_of(Window& window) { return window.core_; }
uint64_t id_of(const Window& window) { return window.id_; }

// The window's GTK and WebKit signal handlers.
struct WindowSignals {
  // FALSE lets GTK go on with its own handling of the event.
  static gboolean configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<Window*>(data)->geometry_changed();
    return FALSE;
  }
  // Nothing may touch `window` after this call. The destructor runs inside the signal's emission.
  static void destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->core_.window_destroyed(*window);  // deletes the Window
  }
  // TRUE stops the event before the web view handles it, FALSE passes it on.
  static gboolean press(GtkWidget*, GdkEventButton* event, gpointer data) {
    return static_cast<Window*>(data)->button_pressed(event) ? TRUE : FALSE;
  }
  // The release of any button ends the remembered press, whichever button started it. The page
  // still gets the event.
  static gboolean release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<Window*>(data)->forget_press();
    return FALSE;
  }
  static gboolean motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    return static_cast<Window*>(data)->pointer_moved(event) ? TRUE : FALSE;
  }
  // Acts on the commit, not on the start of the load, because until then the old document is still
  // the one shown.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document: listeners and a held button belong to the page that is gone.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<Window*>(data);
    window->forget_press();
    window->core_.drop_listeners(*window);
  }
  // The reason travels as an int because window.h only forward-declares the WebKit types and does
  // not have this enum.
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<Window*>(data)->web_process_terminated(static_cast<int>(reason));
  }
};

// label_ is copied before `definition` is moved from. That holds because the class declares label_
// ahead of definition_, and members are initialized in declaration order.
Window::Window(AppCore& core, uint64_t id, WindowDefinition definition)
    : core_(core), id_(id), label_(definition.label), definition_(std::move(definition)) {}

// Also handles a window whose build() failed early, hence the null tests. Signals go first, while
// our references still keep their instances alive; otherwise a late signal could call into a freed
// Window.
Window::~Window() {
  for (const Signal& signal : signals_) {
    // Destroying a widget already removes its handlers, and disconnecting an id that is gone would
    // make GLib log a warning.
    if (g_signal_handler_is_connected(signal.instance, signal.id)) {
      g_signal_handler_disconnect(signal.instance, signal.id);
    }
  }
  if (content_ != nullptr) {
    // The name must be the one build() registered.
    webkit_user_content_manager_unregister_script_message_handler(content_, core_.names().message_handler.c_str());
    g_object_unref(content_);
  }
  forget_press();
  if (view_ != nullptr) g_object_unref(view_);
  if (window_ != nullptr) g_object_unref(window_);
}

// Must succeed before apply_settings(). On an error view_ and window_ are still null, and the
// destructor releases what was made so far.
Status Window::build(WebKitWebView* related_view) {
  // REQUIRES: main thread
  assert(is_main_thread());
  content_ = webkit_user_content_manager_new();
  const std::string script = bridge_script(core_.names(), label_);
  // The script is injected only into pages that match this pattern, so a document from another
  // origin does not get the bridge. The list ends with a null pointer.
  const std::string own_pages = core_.origin().text() + "/*";
  const gchar* allow_list[] = {own_pages.c_str(), nullptr};
  // Injection at document start puts the bridge in place before the page's own scripts run.
  // Subframes do not get it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  // The content manager holds its own reference to the script.
  webkit_user_script_unref(user_script);
  // Connected before the name is registered, so no message can arrive without a receiver.
  signals_.push_back({content_, connect_bridge(content_, this)});
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_, core_.names().message_handler.c_str(), nullptr)) {
    return Error("Cannot register the page call handler");
  }

  // Windows after the first share the first one's web process.
  gpointer view = related_view != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_view,
                                                         "user-content-manager", content_, nullptr)
                                          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_.web_context(),
                                                         "user-content-manager", content_, nullptr);
  // A new widget has a floating reference, and sinking it makes it ours. A toplevel window is
  // already owned by GTK, so the next line adds an ordinary reference. Both pointers thus stay
  // valid after GTK destroys the widgets, until our destructor runs.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  window_ = GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Every connection passes `this` and is recorded for the destructor. A handler connected without
  // this record could outlive the Window.
  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    signals_.push_back({instance, g_signal_connect(instance, signal, callback, this)});
  };
  connect(window_, "configure-event", G_CALLBACK(WindowSignals::configure));
  connect(window_, "destroy", G_CALLBACK(WindowSignals::destroy));
  connect(view_, "button-press-event", G_CALLBACK(WindowSignals::press));
  connect(view_, "button-release-event", G_CALLBACK(WindowSignals::release));
  connect(view_, "load-changed", G_CALLBACK(WindowSignals::load_changed));
  connect(view_, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_terminated));
  // Only these windows need pointer motion, to show the resize cursor near the edge.
  if (edge_resizing()) {
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK);
    connect(view_, "motion-notify-event", G_CALLBACK(WindowSignals::motion));
  }
  // Both helpers return the id of the handler they connected, which is recorded like the others.
  signals_.push_back({view_, guard_navigation(view_, this)});
  signals_.push_back({view_, show_script_dialogs(view_, this)});
  return ok_status();
}

// The order matters: the look and state are set while the window is still hidden, so it appears in
// its final form, and the page is loaded last.
void Window::apply_settings() {
  // REQUIRES: main thread
  const WindowDefinition& d = definition_;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, d.title.c_str());
  gtk_window_set_default_size(window, to_pixels(d.width), to_pixels(d.height));
  gtk_window_set_resizable(window, d.resizable);
  gtk_window_set_decorated(window, d.decorated);
  gtk_window_set_deletable(window, d.closable);
  gtk_window_set_keep_above(window, d.always_on_top);
  gtk_window_set_keep_below(window, d.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
  gtk_window_set_accept_focus(window, d.focusable);
  gtk_window_set_focus_on_map(window, d.focused);
  if (d.visible_on_all_workspaces) gtk_window_stick(window);
  // A position counts only when both coordinates are given, and it then wins over `center`. With x
  // alone, the window is centred if `center` is set.
  if (d.x && d.y) {
    gtk_window_move(window, to_pixels(*d.x), to_pixels(*d.y));
  } else if (d.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  // Transparency needs every layer: a visual with an alpha channel, chosen before the window is
  // realized, no background painted by GTK, and a clear web view. Without such a visual the
  // screen's default one stays.
  if (d.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    const GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (d.maximized) gtk_window_maximize(window);
  if (d.fullscreen) gtk_window_fullscreen(window);

  // A hidden window still loads its page below, and focus() can show it later.
  if (d.visible) {
    gtk_widget_show_all(window_);
    if (d.focused) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  webkit_web_view_load_uri(view_, core_.origin().page_uri(d.page).c_str());
}

// The definition is const, so build() and button_pressed() get the same answer throughout the
// window's life.
bool Window::edge_resizing() const { return !definition_.decorated && definition_.resizable; }

GtkWindow* Window::gtk_window() const { return GTK_WINDOW(window_); }

Status Window::focus() {
  // REQUIRES: main thread
  assert(is_main_thread());
  if (closing_) return Error(fmt::format("The window `{}` is closing", label_));
  if (!gtk_widget_get_visible(window_)) gtk_widget_show_all(window_);
  // Read after the window is shown, since a widget has no GDK window until it is realized.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // A real timestamp, so that the window manager's focus-stealing prevention lets it through.
  guint32 time = gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok_status();
}

void Window::close() {
  // REQUIRES: main thread
  assert(is_main_thread());
  core_.close_window(*this);
}

namespace {
// In logical pixels. The frame extents include the window manager's decorations; before the window
// is realized there is no GDK window to ask, and GTK's own position and size stand in.
GdkRectangle frame_of(GtkWidget* widget) {
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(GTK_WINDOW(widget), &frame.x, &frame.y);
    gtk_window_get_size(GTK_WINDOW(widget), &frame.width, &frame.height);
  }
  return frame;
}
}  // namespace

// Scales the logical frame to physical pixels: x = 100 at factor 2 gives 200.
PhysicalPosition Window::outer_position() const {
  assert(is_main_thread());
  GdkRectangle frame = frame_of(window_);
  int scale = gtk_widget_get_scale_factor(window_);
  return {frame.x * scale, frame.y * scale};
}

PhysicalSize Window::outer_size() const {
  assert(is_main_thread());
  GdkRectangle frame = frame_of(window_);
  int scale = gtk_widget_get_scale_factor(window_);
  return {frame.width * scale, frame.height * scale};
}

// GTK's factor is a whole number, so this gives values such as 1.0 or 2.0.
double Window::scale_factor() const {
  assert(is_main_thread());
  return gtk_widget_get_scale_factor(window_);
}

// The page asks for a drag after the press event has been handled, so the button, root coordinates
// and time come from the copy that button_pressed() kept.
Status Window::start_dragging() {
  // REQUIRES: main thread
  assert(is_main_thread());
  if (last_press_ == nullptr) {
    log::debug("Window `{}`: no button held, nothing to drag", label_);
    return ok_status();
  }
  // Refers into last_press_, so forget_press() may only run after the drag has begun.
  const GdkEventButton& press = last_press_->button;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
  forget_press();  // the window manager (or GTK) owns the pointer until the button is released
  return ok_status();
}

// Can be called with no press stored. The pointer is cleared as the event is freed, so a second
// call does nothing.
void Window::forget_press() {
  if (last_press_ != nullptr) gdk_event_free(std::exchange(last_press_, nullptr));
}

bool Window::button_pressed(GdkEventButton* event) {
  // GDK reports a double click as an extra event after the ordinary presses, and that one is
  // ignored here.
  if (event->type != GDK_BUTTON_PRESS) return false;
  if (edge_resizing() && event->button == GDK_BUTTON_PRIMARY) {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &area);
    if (std::optional<GdkWindowEdge> edge = edge_at(event->x, event->y, area.width, area.height)) {
      gtk_window_begin_resize_drag(GTK_WINDOW(window_), *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      return true;  // the page never sees a press on the resize edge
    }
  }
  // Pressing a second button while the first is held replaces the stored press; freeing the old
  // copy first avoids a leak.
  forget_press();
  // GDK owns the event only for the length of the handler, hence the copy.
  last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return false;
}

bool Window::pointer_moved(GdkEventMotion* event) {
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &area);
  // While the primary button is held, the edge does not count, so a selection dragged out of the
  // page keeps reaching it.
  std::optional<GdkWindowEdge> edge =
      (event->state & GDK_BUTTON1_MASK) != 0 ? std::nullopt : edge_at(event->x, event->y, area.width, area.height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view_));
  if (gdk == nullptr) return false;
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_name(*edge));
    gdk_window_set_cursor(gdk, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
    edge_cursor_ = true;
    return true;  // the page keeps its cursor away from the edge
  }
  // Resets the cursor once, on leaving the edge. Doing so on every motion would override the
  // cursor the web view sets for links and text.
  if (edge_cursor_) {
    gdk_window_set_cursor(gdk, nullptr);
    edge_cursor_ = false;
  }
  return false;
}

// A configure event does not say what changed, so both values are compared with the last ones
// reported. Dragging the left edge from x = 100 to 80 while the width grows from 800 to 820 sends
// a move, then a resize. An event that changes neither sends nothing.
void Window::geometry_changed() {
  PhysicalPosition position = outer_position();
  PhysicalSize size = outer_size();
  if (!last_position_ || !last_size_) {
    // Where the window first appears is no change.
    last_position_ = position;
    last_size_ = size;
    return;
  }
  if (position != *last_position_) {
    last_position_ = position;
    core_.emit_to_window(*this, core_.names().window_moved, {{"x", position.x}, {"y", position.y}});
  }
  if (size != *last_size_) {
    last_size_ = size;
    core_.emit_to_window(*this, core_.names().window_resized, {{"width", size.width}, {"height", size.height}});
  }
}

}  // namespace platform
