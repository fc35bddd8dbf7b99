// A window whose web process ends (a crash, the memory limit, or the program ending it) would stay
// blank for good: it loads its page again. A page that ends again within a few seconds would only
// end again, so the window then shows a plain message instead, which needs no web process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cassert>

#include "platform/app_core.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "platform/origin.h"

namespace platform {
namespace {

constexpr int64_t kQuickRepeatUs = 5 * G_USEC_PER_SEC;

constexpr const char* kPageLostMessage =
    "This window's page stopped unexpectedly twice within a few seconds, so it is not loaded again.\n"
    "Close the window and open it again.";

const char* reason_text(int reason) {
  switch (static_cast<WebKitWebProcessTerminationReason>(reason)) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the program";
  }
  return "ended";
}

}  // namespace

void Window::web_process_terminated(int reason) {
  // REQUIRES: main thread
  assert(is_main_thread());
  if (closing_ || page_lost_) return;
  // The listeners and a held button belonged to the page that is gone.
  forget_press();
  core_.drop_listeners(*this);

  const int64_t now = g_get_monotonic_time();
  const bool again = last_termination_us_ != 0 && now - last_termination_us_ < kQuickRepeatUs;
  last_termination_us_ = now;
  if (again) {
    log::error("Window `{}`: its web process {} again within a few seconds; its page is not loaded again", label_,
               reason_text(reason));
    show_page_lost();
    return;
  }
  log::warn("Window `{}`: its web process {}; loading its page again", label_, reason_text(reason));
  webkit_web_view_load_uri(view_, core_.origin().page_uri(definition_.page).c_str());
}

void Window::show_page_lost() {
  // REQUIRES: main thread
  page_lost_ = true;
  GtkWindow* window = GTK_WINDOW(window_);
  // The view stays ours (we hold a reference) until the window goes; it is only taken off screen.
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  GtkWidget* message = gtk_label_new(kPageLostMessage);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
  g_object_set(message, "margin", 24, nullptr);
  gtk_container_add(GTK_CONTAINER(window_), message);
  // A frameless or transparent window showed only its page: without it the window needs its own
  // background, and a frame to be moved and closed by.
  gtk_widget_set_app_paintable(window_, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_widget_show_all(window_);
}

}  // namespace platform
