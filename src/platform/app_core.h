// Inside the App: the state behind the public facade and the pieces the window, bridge, scheme and
// plug-in files share. Not for use outside src/platform. Main thread only unless a member says so.
#pragma once

#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/call.h"
#include "platform/errors.h"
#include "platform/gobject_ref.h"
#include "platform/origin.h"
#include "platform/window.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GApplication GApplication;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace platform {

// The page-side bridge, injected at document start into the top frame of the window `label`.
std::string bridge_script(const PageNames& names, std::string_view label);

// The key, Symbol.for(kDeliverSymbol), of the bridge member through which events reach a page.
inline constexpr std::string_view kDeliverSymbol = "platform.deliver";

// `value` as a JavaScript expression: a text becomes a string literal.
std::string to_js(const nlohmann::json& value);

// Whether the names can serve: a scheme of lower-case letters, digits, "+", "-" and "." that starts
// with a letter, a host, a bridge object and a message handler.
Status check_page_names(const PageNames& names);

// Serves the pages of `assets` at `origin` in `context`.
void register_page_scheme(WebKitWebContext* context, const Origin& origin, std::shared_ptr<const AssetProvider> assets);

// Keeps `view` at the application's origin; links to other places go to `core`'s opener.
unsigned long guard_navigation(WebKitWebView* view, Window* window);

// Shows the page's alert and confirm dialogs as the program's own, over `window`.
unsigned long show_script_dialogs(WebKitWebView* view, Window* window);

// Answers page calls of the window's page through `content`.
unsigned long connect_bridge(WebKitUserContentManager* content, Window* window);

// The App a window belongs to, and the window's serial number (never reused, unlike labels).
AppCore& core_of(Window& window);
uint64_t id_of(const Window& window);

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(App& app, AppContext context);
  ~AppCore();

  Result<int> run();
  WebKitWebContext* web_context() const { return web_context_.get(); }
  const Origin& origin() const { return origin_; }
  const PageNames& names() const { return context_.names; }

  Result<Window*> create_window(const WindowDefinition& definition);
  Window* find_window(std::string_view label);
  std::vector<std::string> window_labels() const;

  // Page calls (bridge.cpp, plugins.cpp).
  void receive_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void dispatch(Window& window, Call call);
  void route_plugin(Window& window, Call call);
  // Whether the window with `id` is open and can still take an answer.
  bool window_answerable(uint64_t id) const;

  // Events (events.cpp). Payloads are JSON values; every listener receives its own copy.
  int64_t listen(const Window& window, std::string event, int64_t handler);
  void unlisten(const Window& window, int64_t listener);
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  void emit_to_window(const Window& window, std::string_view event, const nlohmann::json& payload);
  void drop_listeners(const Window& window);

  // Opens `url` as the window's page may through the opener: its grant, then the opener's scope.
  Status open_url(const Window& window, const std::string& url);

  // From Window.
  void close_window(Window& window);
  void window_destroyed(Window& window);

  // One instance per data folder (instance.cpp). claim_instance() answers false when another
  // instance runs and has been asked to show itself; activated() is that request, received;
  // release_instance() stops taking it, at the end of run().
  bool claim_instance();
  void activated();
  void release_instance();

  App& app_;
  const AppContext context_;
  const Origin origin_;
  bool single_instance_ = false;  // set before run()
  SetupHook setup_hook_;
  CommandHandler command_handler_;
  UrlLauncher url_launcher_;
  WindowClosedHandler window_closed_handler_;

 private:
  struct Listener {
    int64_t id;
    uint64_t window_id;
    std::string event;
    int64_t handler;  // the page's own number for its callback
  };
  struct HeldCall {
    uint64_t window_id;
    Call call;
  };

  static gboolean start_cb(gpointer data);
  void start();
  void fatal(const std::string& text);
  Status build_web_context();
  void deliver(const Window& window, const Listener& listener, const std::string& payload_js);

  GObjectRef<WebKitWebContext> web_context_;
  GObjectRef<GApplication> instance_;  // the name on the session bus, while this instance holds it
  GMainLoop* loop_ = nullptr;
  int exit_status_ = 0;
  bool serving_ = false;                                 // the setup hook has returned
  std::map<uint64_t, std::unique_ptr<Window>> windows_;  // every window until it is destroyed
  std::map<std::string, Window*, std::less<>> open_;     // by label, until it closes
  std::vector<HeldCall> held_calls_;                     // calls that came before the hook returned
  std::vector<Listener> listeners_;
  uint64_t next_window_id_ = 1;
  int64_t next_listener_id_ = 1;
};

}  // namespace platform
