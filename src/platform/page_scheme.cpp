// The application's own origin: every request under its scheme is answered from the page files,
// finished exactly once.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <memory>

#include "platform/app_core.h"
#include "platform/asset_lookup.h"
#include "platform/log.h"
#include "platform/origin.h"

namespace platform {
namespace {

struct SchemeSource {
  Origin origin;
  std::shared_ptr<const AssetProvider> assets;
};

// The origin of the page that asked: the requesting window's current page, else our own.
std::string requesting_origin(WebKitURISchemeRequest* request, const Origin& own) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  std::string origin = page != nullptr ? origin_of(page) : std::string();
  return origin.empty() ? own.text() : origin;
}

void respond(WebKitURISchemeRequest* request, const Origin& own, const AssetResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", requesting_origin(request, own).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const SchemeSource*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer;
  try {
    if (source->assets == nullptr) {
      answer = {500, {}, "text/plain", "no page files"};
    } else {
      answer = lookup_asset(*source->assets, uri != nullptr ? uri : "");
    }
  } catch (const std::exception& e) {
    answer = {500, {}, "text/plain", e.what()};
  }
  respond(request, source->origin, answer);
}

void destroy_source_cb(gpointer data) { delete static_cast<SchemeSource*>(data); }

}  // namespace

void register_page_scheme(WebKitWebContext* context, const Origin& origin,
                          std::shared_ptr<const AssetProvider> assets) {
  const std::string& scheme = origin.scheme();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), scheme_request_cb,
                                         new SchemeSource{origin, std::move(assets)}, destroy_source_cb);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());        // crypto.randomUUID()
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());  // module scripts
  // Not registered as local: a local page may load file: addresses, and our pages read nothing from
  // the disk; the engine refuses such loads to pages of any other scheme.
}

}  // namespace platform
