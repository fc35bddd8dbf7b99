/*
 * Checks how auth settings are read from environment variables and what they fall back on. The
 * fixture clears the listed variables before and after each test, so neither the caller's
 * environment nor an earlier test leaks in. One table drives the single-setting lookup through a
 * variable of its own; two plain tests then load the whole configuration, first with nothing set
 * and then with its four variables replaced.
 */
#include "auth/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/case_name.h"

namespace vellumark::auth {
namespace {

// A variable that a test sets must be listed here, or its value stays for the tests that follow.
constexpr const char* kVariables[] = {"VITE_NOTES_API_SCOPE", "VITE_ENTRA_CLIENT_ID", "VITE_ENTRA_AUTHORITY",
                                      "VITE_OAUTH_REDIRECT_URI", "VELLUMARK_TEST_SETTING"};

class Environment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

struct SettingCase {
  const char* name;
  std::optional<std::string> value;     // nullopt: unset
  std::optional<std::string> fallback;  // nullopt: no default
  std::optional<std::string> expected;  // nullopt: "is not configured"
  VELLUMARK_PRINT_AS_NAME(SettingCase)
};

// Blank and placeholder values count as unset, and a default passes the same checks: with an empty
// variable and "your-default" as default, nothing usable is left and the lookup fails. The
// placeholder match is case-sensitive and starts at the first character, so a leading blank is
// enough to have the value taken, blank included.
const SettingCase kSettings[] = {
    {"UnsetTakesDefault", std::nullopt, "dflt", "dflt"},
    {"EmptyTakesDefault", "", "dflt", "dflt"},
    {"BlanksAndTabsTakeDefault", " \t ", "dflt", "dflt"},
    {"NoBreakSpaceOnlyTakesDefault", "\u00a0\u3000", "dflt", "dflt"},
    {"PlaceholderTakesDefault", "your-client-id", "dflt", "dflt"},
    {"CapitalPlaceholderIsTaken", "Your-client-id", "dflt", "Your-client-id"},
    {"BlankBeforePlaceholderIsTaken", " your-client-id", "dflt", " your-client-id"},
    {"KeptUntrimmed", "  value\n", "dflt", "  value\n"},
    {"FourCharactersOfPlaceholder", "your", "dflt", "your"},
    {"InvalidUtf8TakesDefault", "\xff\xfe", "dflt", "dflt"},
    {"UnsetWithoutDefaultFails", std::nullopt, std::nullopt, std::nullopt},
    {"BlankDefaultFails", std::nullopt, "  ", std::nullopt},
    {"PlaceholderDefaultFails", "", "your-default", std::nullopt},
};

class Settings : public Environment, public testing::WithParamInterface<SettingCase> {};

TEST_P(Settings, EnvOrDefault) {
  const SettingCase& c = GetParam();
  // Without a value the variable stays unset, as SetUp left it, which is a different case from
  // setting it to an empty string.
  if (c.value) setenv("VELLUMARK_TEST_SETTING", c.value->c_str(), 1);
  std::optional<std::string_view> fallback;
  if (c.fallback) fallback = *c.fallback;
  auto value = env_or_default("VELLUMARK_TEST_SETTING", fallback);
  if (c.expected) {
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(*value, *c.expected);
  } else {
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error().message(), "VELLUMARK_TEST_SETTING is not configured");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, Settings, testing::ValuesIn(kSettings), testing_support::CaseName());

TEST_F(Environment, DefaultsWhenNothingIsSet) {
  auto config = load_auth_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->client_id, kDefaultClientId);
  EXPECT_EQ(config->authority, "https://login.microsoftonline.com/common");
  EXPECT_EQ(config->redirect_uri, "http://localhost:8765/auth/callback");
  // Order counts here: the API scope comes last, at index 4, where the override test looks for it.
  EXPECT_EQ(config->scopes, (std::array<std::string, 5>{"openid", "profile", "email", "offline_access",
                                                        std::string(kDefaultApiScope)}));
}

TEST_F(Environment, VariablesOverrideDefaults) {
  setenv("VITE_NOTES_API_SCOPE", "api://other/Notes.ReadWrite", 1);
  setenv("VITE_ENTRA_CLIENT_ID", "client", 1);
  setenv("VITE_ENTRA_AUTHORITY", "https://login.example/tenant", 1);
  setenv("VITE_OAUTH_REDIRECT_URI", "http://127.0.0.1:9000/cb", 1);
  auto config = load_auth_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->client_id, "client");
  EXPECT_EQ(config->authority, "https://login.example/tenant");
  EXPECT_EQ(config->redirect_uri, "http://127.0.0.1:9000/cb");
  EXPECT_EQ(config->scopes[4], "api://other/Notes.ReadWrite");
}

}  // namespace
}  // namespace vellumark::auth
