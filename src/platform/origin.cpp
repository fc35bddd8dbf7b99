#include "platform/origin.h"

namespace vellumark::platform {

std::string page_uri(std::string_view page) {
  std::string uri(kOrigin);
  if (!page.starts_with('/')) uri += '/';
  uri += page;
  return uri;
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string origin_of(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

}  // namespace vellumark::platform
