/*
 * Turns the build's grant tables into the platform's Authority, copying the grants first because
 * each call names its own by position in that list.
 */
#include <string>
#include <vector>

#include "config/app_context.h"
#include "config/grant_tables.h"

namespace vellumark::config {

platform::Authority build_authority() {
  const GrantTables& tables = grant_tables();

  std::vector<platform::GrantEntry> grants;
  for (const GrantRecord& record : tables.grants) {
    grants.push_back({record.local_only, {record.window_patterns.begin(), record.window_patterns.end()}});
  }

  platform::Authority authority;
  for (const CallGrants& call : tables.allowed) {
    std::vector<platform::GrantEntry>& entries = authority.allowed[std::string(call.call_name)];
    // Positions are not range-checked, so each must be below grants.size(); {0, 0, 2} appends
    // grant 0 twice, then grant 2.
    for (uint8_t grant : call.grants) entries.push_back(grants[grant]);
  }
  authority.opener.allow.assign(tables.opener_allow.begin(), tables.opener_allow.end());
  authority.opener.deny.assign(tables.opener_deny.begin(), tables.opener_deny.end());
  return authority;
}

}  // namespace vellumark::config
