// The application's built-in configuration: its identity, its one start-up window and the settings
// only the build and packaging use. Nothing here is read from a file or the environment, and
// nothing can change without rebuilding the program.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vellumark::config {

// Names the application's data folder, where notes.db lives: changing it strands the user's notes
// in the old folder.
inline constexpr std::string_view kIdentifier = "com.zonvia.vellumark";

inline constexpr std::string_view kProductName = "Vellumark";
inline constexpr std::string_view kVersion = "0.1.0";  // semantic version
inline constexpr std::string_view kAuthors = "Zonvia Team";
inline constexpr std::string_view kDescription = "Vellumark by Zonvia Assistant";
inline constexpr std::string_view kPackageName = "zonvia-sticky-notes";

// The main (library) window, created when the event loop first starts.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowPage = "index.html";
inline constexpr double kMainWindowWidth = 800;
inline constexpr double kMainWindowHeight = 600;

// The names the page and the platform share; the page's own copies are in ui/src/bridge/bridge.ts
// and ui/src/api/platform.ts. The scheme and host make the pages' origin, which also keys their
// local storage: changing them loses what the pages stored.
inline constexpr std::string_view kPageScheme = "vellumark";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kBridgeObject = "__VELLUMARK__";
inline constexpr std::string_view kMessageHandler = "vellumark";
inline constexpr std::string_view kWindowMovedEvent = "vellumark://window-moved";
inline constexpr std::string_view kWindowResizedEvent = "vellumark://window-resized";

// A failed start-up ends the process with this status, after one line on standard error.
inline constexpr int kFatalStatus = 101;
inline constexpr std::string_view kWindowFailed = "Failed to setup app: ";
inline constexpr std::string_view kSetupFailed = "Failed to setup app: error encountered during setup hook: ";

// Build and packaging only: the program never contacts the development server nor reads the
// front-end folder; every page comes from the embedded files.
inline constexpr std::string_view kDevUrl = "http://localhost:1420";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

}  // namespace vellumark::config
