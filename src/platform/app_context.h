// What the platform needs to know about the application before its event loop starts: identity,
// the windows to create at start, the page files, and which window may make which plug-in call.
// Built once (by the configuration), then handed to the platform and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The page's files. get() answers the decoded bytes of the file at `key` ("/index.html",
// "/assets/index-1a2b3c4d.js"), or nullopt when there is no such file or it cannot be decoded.
// Called from the main thread; implementations must not keep state between calls.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
};

// A window to create: at start-up from the configuration, or later at a command's request.
struct WindowDefinition {
  std::string label;             // unique among open windows
  std::string page;              // a page of the application: "index.html", "/?noteId=abc"
  std::string title;
  double width = 800;            // inner size, logical pixels
  double height = 600;
  std::optional<double> x;       // position, logical pixels; none: the system places the window
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;         // native frame and title bar
  bool shadow = true;
  bool visible = true;
  bool focused = true;           // focused when created
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;      // the window and its page's background
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;         // files dropped on the page reach it as events, never as navigation
};

// One way a "plugin:NAME|operation" call may be allowed.
struct GrantEntry {
  bool local_only = true;                    // only pages served from the application's own files
  std::vector<std::string> window_patterns;  // whole-label wildcard patterns, "*" any run; case-sensitive
};

// The URL opener's scope: the URLs it may open, as wildcard patterns ("https://*").
struct OpenerScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Which window may make which plug-in call. The application's own commands are not checked here.
struct Authority {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;  // by call name
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;   // checked first
  OpenerScope opener;
};

struct ProductInfo {
  std::string name;
  std::string version;  // semantic version text, "0.1.0"
  uint64_t version_major = 0;
  uint64_t version_minor = 0;
  uint64_t version_patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image, 4 bytes a pixel, rows from the top. The pixels are static data of the program.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> rgba;
};

// The names the application's pages and the platform share. The program chooses them, and its page
// uses the same: where the pages are served from, the global object the bridge gives every page,
// the script-message handler behind it, and the events a window's page hears about its window.
struct PageNames {
  std::string scheme;           // the pages are served at "<scheme>://<host>/"; lower case
  std::string host;
  std::string bridge_object;    // window[bridge_object]: label, invoke, listen, unlisten, emit, emitTo
  std::string message_handler;  // window.webkit.messageHandlers[message_handler] carries the calls
  std::string window_moved;     // emitted to a window's page when the window moved: {x, y}
  std::string window_resized;   // ... when its outer size changed: {width, height} (physical pixels)
};

// How a failed start-up ends: the prefix for the failure, followed by the failure's message, goes
// to standard error as one line, and run() returns `status`.
struct FatalPolicy {
  int status = 1;
  std::string window_failed;  // a start-up window cannot be created
  std::string setup_failed;   // the setup hook returned an error
};

struct AppContext {
  std::string identifier;  // reverse-domain name; names the application's data folder
  ProductInfo product;     // its name titles the platform's own dialogs
  PageNames names;
  FatalPolicy fatal;
  std::vector<WindowDefinition> windows;  // created when the event loop first starts
  std::shared_ptr<const AssetProvider> assets;
  Authority authority;
  Icon default_icon;
};

}  // namespace platform
