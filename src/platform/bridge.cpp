// The page-side bridge and the calls that come through it: the user script that gives each page
// its bridge object, the script-message handler that receives its calls, and their answers.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <cassert>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/app_core.h"
#include "platform/grants.h"
#include "platform/log.h"
#include "platform/main_thread.h"
#include "platform/origin.h"

namespace platform {
namespace {

// The bridge. Its one global is frozen; events come in through a symbol-keyed member that only the
// platform calls (see AppCore::deliver). Rejections are plain strings, whatever WebKit rejects with.
// @OBJECT@, @HANDLER@ and @LABEL@ become JavaScript string literals.
constexpr std::string_view kBridgeScript = R"js((() => {
  "use strict";
  if (window[@OBJECT@] !== undefined) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[@HANDLER@];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const label = @LABEL@;
  const handlers = new Map();           // the page's callbacks by their number
  const handlerOfListener = new Map();  // listener id (from the platform) -> callback number
  let nextHandler = 1;

  const errorText = (e) =>
    typeof e === "string" ? e : e !== null && typeof e === "object" && typeof e.message === "string" ? e.message : String(e);

  const invoke = (cmd, argsJson) =>
    new Promise((resolve, reject) => {
      const call = { cmd: String(cmd), args: argsJson === undefined ? "{}" : String(argsJson) };
      let reply;
      try {
        reply = post(call);
      } catch (e) {
        reject(errorText(e));
        return;
      }
      reply.then(
        (text) => {
          try {
            resolve(parse(text));
          } catch (e) {
            reject(errorText(e));
          }
        },
        (e) => reject(errorText(e)));
    });

  const listen = (event, handler) => {
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke("plugin:event|listen", stringify({ event, handler: id })).then(
      (listener) => {
        handlerOfListener.set(listener, id);
        return listener;
      },
      (e) => {
        handlers.delete(id);
        throw e;
      });
  };

  const unlisten = (event, listener) => {
    const id = handlerOfListener.get(listener);
    handlerOfListener.delete(listener);
    if (id !== undefined) handlers.delete(id);
    return invoke("plugin:event|unlisten", stringify({ event, handler: listener })).then(() => undefined);
  };

  const emit = (event, payload) =>
    invoke("plugin:event|emit", stringify({ event, payload })).then(() => undefined);
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", stringify({ target, event, payload })).then(() => undefined);

  const deliver = (id, payload) => {
    const handler = handlers.get(id);
    if (typeof handler !== "function") return;
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  };

  const bridge = { label, invoke, listen, unlisten, emit, emitTo };
  Object.defineProperty(bridge, Symbol.for(@DELIVER@), { value: deliver });
  Object.defineProperty(window, @OBJECT@, { value: Object.freeze(bridge), enumerable: true });
})();
)js";

// WebKit takes an error text as a C string, which a NUL would cut short. Each NUL is written as the
// escape a page would write (a backslash and "u0000"), so a refusal names a command as it was sent.
std::string escape_nul(std::string text) {
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) {
    text.replace(at, 1, "\\u0000");
  }
  return text;
}

// The page's reply channel for one call. Its GObjects are touched on the main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js, std::weak_ptr<AppCore> core, uint64_t window_id)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(GObjectRef<JSCContext>::ref(js)),
        core_(std::move(core)),
        window_id_(window_id) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Released on a worker only if the answer was never sent to the main thread; then it leaks
    // rather than touch WebKit off its thread.
    if (reply_ != nullptr && is_main_thread()) webkit_script_message_reply_unref(reply_);
  }

  void send(bool ok, const std::string& text) {
    // REQUIRES: main thread
    assert(is_main_thread());
    std::shared_ptr<AppCore> core = core_.lock();
    if (core && core->window_answerable(window_id_)) {
      if (ok) {
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(js_.get(), bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_, escape_nul(text).c_str());
      }
    }
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    js_.reset();
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectRef<JSCContext> js_;
  std::weak_ptr<AppCore> core_;
  uint64_t window_id_;
};

// The property's text whole, as UTF-8 with its length: a NUL inside is part of it, not its end.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GObjectRef<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string result(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return result;
}

gboolean script_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<Window*>(data);
  core_of(*window).receive_call(*window, message, reply);
  return TRUE;  // answered now or later, always exactly once
}

}  // namespace

std::string bridge_script(const PageNames& names, std::string_view label) {
  const std::pair<std::string_view, std::string_view> fills[] = {{"@OBJECT@", names.bridge_object},
                                                                 {"@HANDLER@", names.message_handler},
                                                                 {"@DELIVER@", kDeliverSymbol},
                                                                 {"@LABEL@", label}};
  // One pass: a filled-in text is never searched for marks again.
  std::string script;
  std::string_view rest = kBridgeScript;
  for (size_t at = rest.find('@'); at != std::string_view::npos; at = rest.find('@')) {
    script += rest.substr(0, at);
    rest.remove_prefix(at);
    bool filled = false;
    for (const auto& [mark, text] : fills) {
      if (!rest.starts_with(mark)) continue;
      script += to_js(text);
      rest.remove_prefix(mark.size());
      filled = true;
      break;
    }
    if (!filled) {
      script += '@';
      rest.remove_prefix(1);
    }
  }
  script += rest;
  return script;
}

std::string to_js(const nlohmann::json& value) {
  // JSON text is a JavaScript expression; invalid UTF-8 cannot get in.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status check_page_names(const PageNames& names) {
  const std::string& scheme = names.scheme;
  const bool scheme_ok = !scheme.empty() && scheme.front() >= 'a' && scheme.front() <= 'z' &&
                         scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
  if (!scheme_ok) return Error(fmt::format("The page scheme `{}` is not a lower-case URI scheme", scheme));
  if (names.host.empty() || names.host.find_first_of("/?#@:") != std::string::npos) {
    return Error(fmt::format("The page host `{}` is not a host name", names.host));
  }
  if (names.bridge_object.empty()) return Error("The page bridge object has no name");
  if (names.message_handler.empty()) return Error("The page message handler has no name");
  return ok_status();
}

unsigned long connect_bridge(WebKitUserContentManager* content, Window* window) {
  std::string signal = fmt::format("script-message-with-reply-received::{}", core_of(*window).names().message_handler);
  return g_signal_connect(content, signal.c_str(), G_CALLBACK(script_message_cb), window);
}

void AppCore::receive_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  // REQUIRES: main thread
  assert(is_main_thread());
  // Untrusted until its page is known to be ours: only the application's own pages may call.
  const char* page = webkit_web_view_get_uri(window.web_view());
  if (page == nullptr || !origin_.contains(page)) {
    log::warn("Refused a call from {} in window `{}`", page != nullptr ? page : "(no page)", window.label());
    webkit_script_message_reply_return_error_message(reply, "Calls are accepted only from the application's own pages");
    return;
  }
  std::optional<std::string> name;
  std::optional<std::string> args;
  if (jsc_value_is_object(message)) {
    name = string_property(message, "cmd");
    args = string_property(message, "args");
  }
  if (!name || !args) {
    webkit_script_message_reply_return_error_message(reply, "A call needs a command name and its arguments as text");
    return;
  }

  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), weak_from_this(), id_of(window));
  Call call(std::move(*name), std::move(*args), window.label(), [pending](bool ok, std::string text) {
    post_to_main([pending, ok, text = std::move(text)] { pending->send(ok, text); });
  });
  if (!serving_) {
    held_calls_.push_back({id_of(window), std::move(call)});
    return;
  }
  dispatch(window, std::move(call));
}

void AppCore::dispatch(Window& window, Call call) {
  // REQUIRES: main thread
  assert(is_main_thread());
  if (call.name().starts_with("plugin:")) {
    // Only the application's own pages get here (receive_call), so every caller is a local page.
    if (!is_call_allowed(context_.authority, call.name(), window.label(), true)) {
      call.reject(fmt::format("Command {} not allowed by ACL", call.name()));
      return;
    }
    route_plugin(window, std::move(call));
    return;
  }
  bool taken = false;
  if (command_handler_) {
    try {
      taken = command_handler_(call);
    } catch (const std::exception& e) {
      if (call.pending()) call.reject(e.what());
      return;
    } catch (...) {
      if (call.pending()) call.reject(fmt::format("Command {} failed", call.name()));
      return;
    }
  }
  if (!taken && call.pending()) call.reject(fmt::format("Command {} not found", call.name()));
}

}  // namespace platform
