// The plug-in operations a page may call once the grants check let the call through. Each acts on
// the calling window.
#include <fmt/format.h>

#include <cassert>
#include <map>
#include <string_view>

#include "platform/app_core.h"
#include "platform/grants.h"
#include "platform/log.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

using nlohmann::json;

// Every argument failure gets one wording. A `listen` call without its event is rejected with
// "invalid args `event` for command `plugin:event|listen`: missing required key event".
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The caller must test ok() before using the value. A missing key and a value of the wrong type
// give different reasons, and a JSON null counts as the wrong type.
Result<std::string> string_arg(const json& args, std::string_view key, std::string_view command) {
  auto it = args.find(key);
  if (it == args.end()) return invalid_args(key, command, fmt::format("missing required key {}", key));
  if (!it->is_string()) return invalid_args(key, command, "expected a string");
  return it->get<std::string>();
}

// Nothing is converted: 3 passes, while 3.0 and "3" are rejected, because the JSON library keeps
// integers and floating-point numbers apart.
Result<int64_t> integer_arg(const json& args, std::string_view key, std::string_view command) {
  auto it = args.find(key);
  if (it == args.end()) return invalid_args(key, command, fmt::format("missing required key {}", key));
  if (!it->is_number_integer()) return invalid_args(key, command, "expected an integer");
  return it->get<int64_t>();
}

// The payload is optional: without one, listeners get null, so this helper has no error to report.
json payload_arg(const json& args) {
  auto it = args.find("payload");
  return it == args.end() ? json(nullptr) : *it;
}

// Compact JSON on one line. The `replace` handler swaps bytes that are not valid UTF-8 for the
// replacement character; the default handler would throw.
std::string to_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

using Operation = void (*)(AppCore& core, Window& window, Call& call, const json& args);

// Both arguments are checked before anything is registered, so a rejected call leaves no listener
// behind. The answer is the number core.listen() returns, whose decimal text is already valid
// JSON.
void listen_op(AppCore& core, Window& window, Call& call, const json& args) {
  Result<std::string> event = string_arg(args, "event", call.name());
  if (!event.ok()) return call.reject(event.error().message());
  Result<int64_t> handler = integer_arg(args, "handler", call.name());
  if (!handler.ok()) return call.reject(handler.error().message());
  call.resolve(std::to_string(core.listen(window, std::move(*event), *handler)));
}

// `event` must be present and a string, though only the window and the number in `handler` select
// what is removed.
void unlisten_op(AppCore& core, Window& window, Call& call, const json& args) {
  Result<std::string> event = string_arg(args, "event", call.name());
  if (!event.ok()) return call.reject(event.error().message());
  Result<int64_t> listener = integer_arg(args, "handler", call.name());
  if (!listener.ok()) return call.reject(listener.error().message());
  core.unlisten(window, *listener);
  call.resolve("null");
}

// The call is answered before the event goes out, and a bad event name is rejected before either
// happens. The calling window is not passed on to core.emit().
void emit_op(AppCore& core, Window&, Call& call, const json& args) {
  Result<std::string> event = string_arg(args, "event", call.name());
  if (!event.ok()) return call.reject(event.error().message());
  call.resolve("null");
  core.emit(*event, payload_arg(args));
}

// The arguments are checked in order, so a call lacking both is rejected for `target`. As in
// emit_op, the answer comes before the event.
void emit_to_op(AppCore& core, Window&, Call& call, const json& args) {
  Result<std::string> target = string_arg(args, "target", call.name());
  if (!target.ok()) return call.reject(target.error().message());
  Result<std::string> event = string_arg(args, "event", call.name());
  if (!event.ok()) return call.reject(event.error().message());
  call.resolve("null");
  core.emit_to(*target, *event, payload_arg(args));
}

// The nested braces become a JSON object, because each inner pair starts with a string:
// {"x":200,"y":100}.
void outer_position_op(AppCore&, Window& window, Call& call, const json&) {
  PhysicalPosition position = window.outer_position();
  call.resolve(to_text({{"x", position.x}, {"y", position.y}}));
}

void outer_size_op(AppCore&, Window& window, Call& call, const json&) {
  PhysicalSize size = window.outer_size();
  call.resolve(to_text({{"width", size.width}, {"height", size.height}}));
}

void scale_factor_op(AppCore&, Window& window, Call& call, const json&) {
  call.resolve(to_text(window.scale_factor()));
}

void close_op(AppCore&, Window& window, Call& call, const json&) {
  call.resolve("null");  // answered first: once closing, the window takes no answers
  window.close();
}

// With no button held, Window::start_dragging() still reports success, so null tells the page that
// the request was accepted, not that a drag began.
void start_dragging_op(AppCore&, Window& window, Call& call, const json&) {
  Status started = window.start_dragging();
  if (!started.ok()) return call.reject(started.error().message());
  call.resolve("null");
}

void open_url_op(AppCore& core, Window& window, Call& call, const json& args) {
  Result<std::string> url = string_arg(args, "url", call.name());
  if (!url.ok()) return call.reject(url.error().message());
  Status opened = core.open_url(window, *url);
  if (!opened.ok()) return call.reject(opened.error().message());
  call.resolve("null");
}

// Built on first use and then shared. The keys are views of string literals, which live as long as
// the program. A new operation needs an entry here to be reachable through route_plugin().
const std::map<std::string_view, Operation>& operations() {
  static const std::map<std::string_view, Operation> kOperations = {
      {"plugin:event|listen", listen_op},
      {"plugin:event|unlisten", unlisten_op},
      {"plugin:event|emit", emit_op},
      {"plugin:event|emit_to", emit_to_op},
      {"plugin:window|outer_position", outer_position_op},
      {"plugin:window|outer_size", outer_size_op},
      {"plugin:window|scale_factor", scale_factor_op},
      {"plugin:window|close", close_op},
      {"plugin:window|start_dragging", start_dragging_op},
      {"plugin:opener|open_url", open_url_op},
  };
  return kOperations;
}

}  // namespace

// The name is looked up before the arguments are parsed, so an unknown command is reported as such
// even when its arguments are malformed. `call` is held by value here and lent to the operation,
// which has to resolve or reject it before returning.
void AppCore::route_plugin(Window& window, Call call) {
  // REQUIRES: main thread
  assert(is_main_thread());
  auto it = operations().find(call.name());
  if (it == operations().end()) return call.reject(fmt::format("Command {} not found", call.name()));
  // The `false` turns exceptions off: malformed text yields a discarded value, which the next test
  // catches. Valid JSON such as [1] is refused there too, since the operations look their
  // arguments up by key.
  json args = json::parse(call.args(), nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return call.reject(invalid_args("args", call.name(), "expected a JSON object").message());
  }
  it->second(*this, window, call, args);
}

// The checks sit here and not in open_url_op, so a caller that does not come through
// route_plugin() meets them too. The window must hold the command's grant, then the opener rules
// must accept this URL, and only then is the launcher needed.
Status AppCore::open_url(const Window& window, const std::string& url) {
  // REQUIRES: main thread
  assert(is_main_thread());
  static constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
  if (!is_call_allowed(context_.authority, kOpenUrl, window.label(), true)) {
    return Error(fmt::format("Command {} not allowed by ACL", kOpenUrl));
  }
  if (!opener_allows(context_.authority.opener, url)) {
    return Error(fmt::format("Not allowed to open url {}", url));
  }
  if (!url_launcher_) return Error("No URL launcher");
  log::info("Opening {} with the default handler", url);
  return url_launcher_(url);
}

}  // namespace platform
