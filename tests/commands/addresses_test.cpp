// The two settings that name where secrets go, the sign-in's authority and the notes web API base,
// read by one rule: the address as libcurl reads it, https anywhere, plain http only to this machine,
// and nothing that two readers of an address could take apart.
#include <gtest/gtest.h>

#include "api/client.h"
#include "auth/auth_manager.h"
#include "support/case_name.h"

namespace vellumark::commands {
namespace {

struct AddressCase {
  const char* name;
  const char* address;
  const char* refusal;  // the reason, or nullptr when allowed
  VELLUMARK_PRINT_AS_NAME(AddressCase)
};

constexpr AddressCase kAddresses[] = {
    {"BackslashBeforeAt", "http://127.0.0.1\\@example.invalid/t", "the address contains a backslash"},
    {"UserBeforeLoopback", "http://user@127.0.0.1/", "the address carries user information"},
    {"LoopbackAsUserName", "http://127.0.0.1@evil.invalid/", "the address carries user information"},
    {"UserAndPasswordOverHttps", "https://user:secret@login.example.com/", "the address carries user information"},
    {"Ipv6Loopback", "http://[::1]:8080/", nullptr},
    {"LocalhostWithTrailingDot", "http://localhost./", "plain http goes to localhost., not to this machine"},
    {"ShortLoopback", "http://127.1/", nullptr},
    {"UpperCaseHttps", "HTTPS://Login.Example.COM/tenant", nullptr},
    {"UpperCaseHttpToLoopback", "HTTP://LOCALHOST:9/", nullptr},
    {"UpperCaseHttpElsewhere", "HTTP://example.com/", "plain http goes to example.com, not to this machine"},
    {"LoopbackAsASubdomain", "http://127.0.0.1.example.com/", "plain http goes to 127.0.0.1.example.com, not to this machine"},
    {"FragmentHidingTheHost", "http://example.com#@127.0.0.1/", "plain http goes to example.com, not to this machine"},
    {"OtherScheme", "ftp://127.0.0.1/", "the scheme ftp is neither https nor http"},
    {"NoScheme", "login.example.com/tenant", "the address does not parse: Bad scheme"},
    {"NoHost", "http://:80/", "the address does not parse: No host part in the URL"},
};

class SecretDestinations : public testing::TestWithParam<AddressCase> {};

TEST_P(SecretDestinations, BothSettingsReadTheAddressAsTheTransportDoes) {
  const AddressCase& row = GetParam();
  const Status authority = auth::check_authority(row.address);
  auto api = api::create_api_client(row.address, [](std::stop_token) -> Result<std::string> { return std::string(); });
  if (row.refusal == nullptr) {
    EXPECT_TRUE(authority.ok()) << authority.error().chain();
    EXPECT_TRUE(api.ok()) << api.error().chain();
    return;
  }
  ASSERT_FALSE(authority.ok());
  EXPECT_EQ(authority.error().chain(), std::string("OAuth authority must use https: ") + row.refusal);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().chain(), std::string("The notes web API base must be an https address: ") + row.refusal);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SecretDestinations, testing::ValuesIn(kAddresses), testing_support::CaseName());

}  // namespace
}  // namespace vellumark::commands
