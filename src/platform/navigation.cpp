// A window never leaves the application's origin. A click on a link to the web, mail or phone goes
// to the system's default handler instead, as an open_url call from the page would; anything else
// that would navigate away (a script, a dropped file, a form) is refused.
#include <webkit2/webkit2.h>

#include <array>
#include <string_view>

#include "platform/app_core.h"
#include "platform/log.h"
#include "platform/origin.h"

namespace platform {
namespace {

bool is_external_link(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kSchemes = {"http:", "https:", "mailto:", "tel:"};
  for (std::string_view scheme : kSchemes) {
    if (uri.starts_with(scheme)) return true;
  }
  return false;
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* window = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri != nullptr ? uri : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && core_of(*window).origin().contains(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      is_external_link(target)) {
    Status opened = core_of(*window).open_url(*window, std::string(target));
    if (!opened.ok()) {
      log::warn("Link to {} not opened: {}", target, opened.error().message());
    }
  } else {
    log::warn("Window `{}` refused to navigate to {}", window->label(), target);
  }
  return TRUE;
}

}  // namespace

unsigned long guard_navigation(WebKitWebView* view, Window* window) {
  return g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), window);
}

}  // namespace platform
