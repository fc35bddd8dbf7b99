// Which window may make which plug-in call, and which URLs the opener may open. Pure functions over
// the Authority of the application context.
#pragma once

#include <string_view>

#include "platform/app_context.h"

namespace platform {

// Whole-text wildcard match: "*" stands for any run of characters, including none; every other
// character matches only itself, case-sensitively.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether the window labelled `window_label`, showing a page that is (`local_page`) or is not one
// of the application's own, may make the plug-in call `call` ("plugin:window|close"). A matching
// denied entry refuses first; otherwise some allowed entry for `call` must admit the page and have
// a pattern that matches the whole label.
bool is_call_allowed(const Authority& authority, std::string_view call, std::string_view window_label, bool local_page);

// Whether the opener may open `url`: no deny pattern matches it and some allow pattern does.
bool opener_allows(const OpenerScope& scope, std::string_view url);

}  // namespace platform
