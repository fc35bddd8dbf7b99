/*
 * Builds the platform's start-up context from the compiled-in constants and the page files handed
 * in. Small helpers each fill one part, and build_app_context joins them with the grants and the
 * icon. The version text is checked and split into numbers at compile time, so a malformed one
 * stops the build, not the program.
 */
#include "config/app_context.h"

#include <memory>
#include <string>
#include <utility>

#include "config/app_config.h"
#include "config/window_icon.h"

namespace vellumark::config {
namespace {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

// "major.minor.patch" as the version constant holds it; pre-release and build suffixes are not
// used by this program.
constexpr Version parse_version(std::string_view text) {
  Version v;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  size_t field = 0;
  for (char c : text) {
    if (c == '.') {
      ++field;
    } else {
      *fields[field] = *fields[field] * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return v;
}

// Every dot needs a digit before it and the text must end in one, which refuses "1..2" at its
// second dot and "1.2." at its end; "1.2" fails on the count of dots.
constexpr bool is_version(std::string_view text) {
  int dots = 0;
  bool digit_before = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit_before) return false;
      ++dots;
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}
static_assert(is_version(kVersion), "the version must be major.minor.patch");

platform::ProductInfo product_info() {
  constexpr Version version = parse_version(kVersion);
  platform::ProductInfo info;
  info.name = kProductName;
  info.version = kVersion;
  info.version_major = version.major;
  info.version_minor = version.minor;
  info.version_patch = version.patch;
  info.authors = kAuthors;
  info.description = kDescription;
  info.package_name = kPackageName;
  return info;
}

// Every setting but the label, page, title and size keeps the platform's default.
platform::WindowDefinition main_window() {
  platform::WindowDefinition window;
  window.label = kMainWindowLabel;
  window.page = kMainWindowPage;
  window.title = kProductName;
  window.width = kMainWindowWidth;
  window.height = kMainWindowHeight;
  return window;
}

platform::PageNames page_names() {
  platform::PageNames names;
  names.scheme = kPageScheme;
  names.host = kPageHost;
  names.bridge_object = kBridgeObject;
  names.message_handler = kMessageHandler;
  names.window_moved = kWindowMovedEvent;
  names.window_resized = kWindowResizedEvent;
  return names;
}

}  // namespace

platform::AppContext build_app_context(AssetBundle assets) {
  platform::AppContext context;
  context.identifier = kIdentifier;
  context.product = product_info();
  context.names = page_names();
  context.fatal = platform::FatalPolicy{kFatalStatus, std::string(kWindowFailed), std::string(kSetupFailed)};
  context.windows.push_back(main_window());
  // Taken by value and moved, so the bundle is held through shared ownership and is read-only from
  // here on.
  context.assets = std::make_shared<const AssetBundle>(std::move(assets));
  context.authority = build_authority();
  context.default_icon = platform::Icon{kWindowIconSize, kWindowIconSize, kWindowIconRgba};
  return context;
}

}  // namespace vellumark::config
