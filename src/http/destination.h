// What the client reads of a destination address; private to the http module.
#pragma once

#include <string_view>

namespace vellumark::http {

// Whether libcurl, given `url`, connects to this machine (localhost and *.localhost, 127.0.0.0/8,
// 0.0.0.0, [::1], [::]); false for an address it cannot parse. The same test of the host as
// check_private_destination's.
bool is_loopback_destination(std::string_view url);

}  // namespace vellumark::http
