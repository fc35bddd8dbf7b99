// A window of the application: a GTK window holding one web view that shows a page of the
// application, known by its label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_context.h"
#include "platform/errors.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef union _GdkEvent GdkEvent;
typedef struct _GdkEventButton GdkEventButton;
typedef struct _GdkEventMotion GdkEventMotion;

namespace platform {

class AppCore;

// Physical pixels: logical pixels times the display's scale factor.
struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// Made by App::create_window and owned by the App. Every member is main-thread only. A Window
// pointer stays valid until the window is destroyed, which happens in a later main-loop iteration
// than close(); do not keep one across iterations, look the window up by label again.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  const WindowDefinition& definition() const { return definition_; }
  // True from close() on: the window is hidden, its label is free again, its listeners are gone.
  bool closing() const { return closing_; }
  // True once the window gave its page up (its web process ended twice in quick succession): it
  // shows a plain message in place of the page, and its web view is no longer shown or loaded.
  bool page_lost() const { return page_lost_; }

  // Brings the window to the front and gives it the keyboard focus.
  Status focus();
  // Hides the window at once and destroys it from the main loop's next iteration. The program ends
  // when its last window is destroyed.
  void close();

  // The outer position (top-left corner of the frame) and outer size (frame included).
  PhysicalPosition outer_position() const;
  PhysicalSize outer_size() const;
  double scale_factor() const;

  // Moves the window with the mouse from the web view's last button press until the button is
  // released. Does nothing when no button is held on the web view.
  Status start_dragging();

  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }

 private:
  friend class AppCore;
  friend struct WindowSignals;
  friend AppCore& core_of(Window& window);
  friend uint64_t id_of(const Window& window);
  struct Signal {
    void* instance;
    unsigned long id;
  };

  Window(AppCore& core, uint64_t id, WindowDefinition definition);
  Status build(WebKitWebView* related_view);
  void apply_settings();
  void geometry_changed();
  void forget_press();
  bool button_pressed(GdkEventButton* event);
  bool pointer_moved(GdkEventMotion* event);
  bool edge_resizing() const;
  // page_recovery.cpp
  void web_process_terminated(int reason);
  void show_page_lost();

  AppCore& core_;
  const uint64_t id_;
  const std::string label_;
  const WindowDefinition definition_;
  GtkWidget* window_ = nullptr;                    // one reference of ours
  WebKitWebView* view_ = nullptr;                  // one reference of ours
  WebKitUserContentManager* content_ = nullptr;    // one reference of ours
  std::vector<Signal> signals_;                    // disconnected before the window goes
  GdkEvent* last_press_ = nullptr;                 // a copy, while a button is held on the web view
  std::optional<PhysicalPosition> last_position_;  // as last reported to the page
  std::optional<PhysicalSize> last_size_;
  bool closing_ = false;
  bool edge_cursor_ = false;
  bool page_lost_ = false;
  int64_t last_termination_us_ = 0;  // monotonic time of the web process's last end; 0: never
};

}  // namespace platform
