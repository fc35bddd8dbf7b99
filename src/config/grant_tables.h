// The grants as the build resolved them from config/capabilities and config/permissions
// (config/resolve-grants.mjs writes the definition). Internal to the configuration: the platform
// sees them only as the Authority that build_app_context makes of them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vellumark::config {

// The windows one capability covers.
struct GrantRecord {
  bool local_only;
  std::span<const std::string_view> window_patterns;
};

struct CallGrants {
  std::string_view call_name;  // "plugin:window|close"
  // Indexes into GrantTables::grants, one for each permission that reaches the call, the library
  // window's first; a capability reaching the call through two permissions appears twice.
  std::span<const uint8_t> grants;
};

struct GrantTables {
  std::span<const GrantRecord> grants;
  std::span<const CallGrants> allowed;  // in ascending byte order of call name
  std::span<const std::string_view> opener_allow;
  std::span<const std::string_view> opener_deny;
};

const GrantTables& grant_tables();

}  // namespace vellumark::config
