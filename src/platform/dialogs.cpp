// The pages' alert and confirm dialogs, shown as the program's own: a modal dialog over the calling
// window, titled with the program's name, holding the page's message, with OK (and Cancel for a
// confirmation). The other kinds (prompt, leaving a page) keep the engine's own dialog.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_core.h"

namespace platform {
namespace {

void response_cb(GtkDialog* box, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(box));
}

// However the box goes (answered, or with its window), the page waits no longer; a confirmation
// that got no OK counts as cancelled.
void destroy_cb(GtkWidget*, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
}

gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* window = static_cast<Window*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* box = gtk_message_dialog_new(
      window->gtk_window(), flags, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), core_of(*window).context_.product.name.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // Answered later, from the box's response: the page waits until then, the main loop does not.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(response_cb), dialog);
  g_signal_connect(box, "destroy", G_CALLBACK(destroy_cb), dialog);
  gtk_widget_show(box);
  return TRUE;
}

}  // namespace

unsigned long show_script_dialogs(WebKitWebView* view, Window* window) {
  return g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), window);
}

}  // namespace platform
