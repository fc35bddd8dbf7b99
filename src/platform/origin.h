// The application's own origin: where every page of the program is served from, and the one place
// page calls are accepted from. Its scheme and host are the program's choice (PageNames).
#pragma once

#include <string>
#include <string_view>

namespace platform {

class Origin {
 public:
  // "scheme://host", as in "app://localhost".
  Origin(std::string_view scheme, std::string_view host);

  const std::string& scheme() const { return scheme_; }
  // "scheme://host", without a trailing "/".
  const std::string& text() const { return text_; }

  // The address of a page of the application: with the origin "app://localhost", "index.html" and
  // "/?noteId=abc" become "app://localhost/index.html" and "app://localhost/?noteId=abc".
  std::string page_uri(std::string_view page) const;

  // Whether `uri` is at this origin: "app://localhost" exactly, or followed by "/", "?" or "#".
  // "app://localhost.example/" and "app://localhost:1/" are not.
  bool contains(std::string_view uri) const;

 private:
  std::string scheme_;
  std::string text_;
};

// "scheme://authority" of an absolute URI; empty when `uri` has no "://".
std::string origin_of(std::string_view uri);

}  // namespace platform
