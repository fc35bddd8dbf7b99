// The application's own origin: where every page of the program is served from, and the one place
// page calls are accepted from.
#pragma once

#include <string>
#include <string_view>

namespace vellumark::platform {

inline constexpr std::string_view kScheme = "vellumark";
inline constexpr std::string_view kOrigin = "vellumark://localhost";

// The address of a page of the application: "index.html" and "/?noteId=abc" become
// "vellumark://localhost/index.html" and "vellumark://localhost/?noteId=abc".
std::string page_uri(std::string_view page);

// Whether `uri` is at the application's origin: "vellumark://localhost" exactly, or followed by
// "/", "?" or "#". "vellumark://localhost.example/" and "vellumark://localhost:1/" are not.
bool is_app_origin(std::string_view uri);

// "scheme://authority" of an absolute URI; empty when `uri` has no "://".
std::string origin_of(std::string_view uri);

}  // namespace vellumark::platform
