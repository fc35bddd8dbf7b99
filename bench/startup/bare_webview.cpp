// The floor the program's start-up and memory are compared with: the least a WebKitGTK program
// needs to show the same page. One GTK window of the main window's size, one web view, and the
// program's embedded page files served at the same origin through a custom scheme registered as
// secure and CORS-enabled; no bridge, no commands, no store, no worker threads.
//
// The page finds no bridge, so its calls fail and the library shows its empty state.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>

#include "config/app_config.h"
#include "config/asset_bundle.h"
#include "platform/asset_lookup.h"

namespace {

constexpr const char* kScheme = "vellumark";
constexpr const char* kOrigin = "vellumark://localhost";

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const vellumark::config::AssetBundle*>(data);
  const platform::AssetResponse answer = platform::lookup_asset(*assets, webkit_uri_scheme_request_get_uri(request));
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  static const vellumark::config::AssetBundle assets = vellumark::config::embedded_assets();

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, scheme_request_cb,
                                         const_cast<void*>(static_cast<const void*>(&assets)), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(vellumark::config::kMainWindowWidth),
                              static_cast<int>(vellumark::config::kMainWindowHeight));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);

  const std::string page = std::string(kOrigin) + "/" + std::string(vellumark::config::kMainWindowPage);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
