// From a page address at the application's origin to the page file that answers it. Pure: no
// display, no WebKit; the scheme handler (page_scheme.cpp) only wraps the result in a response.
#pragma once

#include <string>
#include <string_view>

#include "platform/app_context.h"

namespace platform {

struct AssetResponse {
  int status = 200;          // 200, or 500 when no file answers the address
  std::string key;           // the key of the file served ("/index.html"); empty with 500
  std::string content_type;  // "text/html", "text/css", "image/png" ...
  std::string body;          // the file's bytes, or the error text with 500
};

// Looks `uri` ("app://localhost/assets/app.css?v=1") up in `assets`:
//  - the query and fragment are ignored; one trailing "/" is dropped; the path is percent-decoded
//    (bytes that are not UTF-8 become U+FFFD); an empty path means "index.html";
//  - the key is "/" and the path's components ("/" and "\" separate them; empty and "." ones are
//    dropped, ".." kept as it stands) joined with "/";
//  - a missing key falls back to the path with ".html", then "/index.html" appended, then to
//    "index.html"; each miss is logged at debug level;
//  - when nothing answers: status 500 with the text "asset not found: {path}".
// An HTML file is served as text, invalid UTF-8 replaced. Safe to call from any thread.
AssetResponse lookup_asset(const AssetProvider& assets, std::string_view uri);

// The media type of a served file: its signature first (images, fonts, wasm, PDF) unless the key
// ends in ".svg", then the key's last extension: css, html, svg, js; anything else "text/html".
std::string content_type_for(std::string_view key, std::string_view bytes);

// Replaces every ill-formed UTF-8 sequence (each maximal invalid subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace platform
