// The proxy variables libcurl reads, for the life of this object: only the one named is set, the
// others are unset, and all are restored as they were at the end. The environment is the whole
// process's: no other thread may send, or change it, while this object lives.
#pragma once

#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

namespace vellumark::testing_support {

class ProxyEnvironment {
 public:
  ProxyEnvironment(const char* name, const std::string& value) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (const char* saved = getenv(kNames[i])) saved_[i] = saved;
      unsetenv(kNames[i]);
    }
    setenv(name, value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr std::array kNames = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::array<std::optional<std::string>, kNames.size()> saved_;
};

}  // namespace vellumark::testing_support
