// Events between windows: each window's listeners, and their delivery into the pages.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cassert>

#include "platform/app_core.h"
#include "platform/main_thread.h"

namespace platform {

// The returned id names the registration across all windows, while handler is the page's own
// callback number, which may repeat in another window. Ids only count up, so a removed listener's
// id is not handed out again.
int64_t AppCore::listen(const Window& window, std::string event, int64_t handler) {
  assert(is_main_thread());
  int64_t id = next_listener_id_++;
  listeners_.push_back({id, id_of(window), std::move(event), handler});
  return id;
}

void AppCore::unlisten(const Window& window, int64_t listener) {
  assert(is_main_thread());
  // The window must match as well as the id, so one window cannot remove another's listener. An
  // unknown id removes nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == listener && l.window_id == id_of(window); });
}

void AppCore::drop_listeners(const Window& window) {
  assert(is_main_thread());
  std::erase_if(listeners_, [&](const Listener& l) { return l.window_id == id_of(window); });
}

void AppCore::emit(std::string_view event, const nlohmann::json& payload) {
  assert(is_main_thread());
  // Serialised once and shared by every delivery.
  const std::string payload_js = to_js(payload);
  // A handler may close windows or change listeners; deliver to a snapshot.
  std::vector<Listener> targets;
  for (const Listener& l : listeners_) {
    if (l.event == event) targets.push_back(l);
  }
  for (const Listener& l : targets) {
    // The window is looked up again for each target because the snapshot holds only its id, and
    // one that has gone or is closing is skipped.
    auto it = windows_.find(l.window_id);
    if (it != windows_.end() && !it->second->closing()) deliver(*it->second, l, payload_js);
  }
}

void AppCore::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  assert(is_main_thread());
  // A label that matches no window drops the event silently.
  if (Window* window = find_window(label)) emit_to_window(*window, event, payload);
}

void AppCore::emit_to_window(const Window& window, std::string_view event, const nlohmann::json& payload) {
  assert(is_main_thread());
  const std::string payload_js = to_js(payload);
  std::vector<Listener> targets;
  for (const Listener& l : listeners_) {
    if (l.window_id == id_of(window) && l.event == event) targets.push_back(l);
  }
  for (const Listener& l : targets) deliver(window, l, payload_js);
}

// Sends the page's callback number, not the listener id, since the bridge finds callbacks by that
// number. With number 3 and payload {"a":1} the call ends in (3, {"a":1}). The optional chaining
// makes the script do nothing in a page without the bridge, and the bridge ignores a number it has
// already dropped.
void AppCore::deliver(const Window& window, const Listener& listener, const std::string& payload_js) {
  std::string script = fmt::format("window[{}]?.[Symbol.for({})]?.({}, {});", to_js(names().bridge_object),
                                   to_js(kDeliverSymbol), listener.handler, payload_js);
  webkit_web_view_evaluate_javascript(window.web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform
