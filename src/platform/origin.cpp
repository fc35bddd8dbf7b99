#include "platform/origin.h"

namespace platform {

Origin::Origin(std::string_view scheme, std::string_view host)
    : scheme_(scheme), text_(std::string(scheme) + "://" + std::string(host)) {}

std::string Origin::page_uri(std::string_view page) const {
  std::string uri = text_;
  if (!page.starts_with('/')) uri += '/';
  uri += page;
  return uri;
}

bool Origin::contains(std::string_view uri) const {
  if (!uri.starts_with(text_)) return false;
  std::string_view rest = uri.substr(text_.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string origin_of(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The search starts past "://", whose own slashes would otherwise end the authority at once.
  // When nothing is found, npos makes substr keep the whole URI.
  size_t authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

}  // namespace platform
