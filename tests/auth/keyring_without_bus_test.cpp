// The token store when no Secret Service can be reached: run with a session bus address that leads
// nowhere. Storing fails where the user sees it; nothing falls back to a file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/keyring_store.h"

namespace vellumark::auth {
namespace {

TEST(KeyringWithoutBus, StoringAndReadingFail) {
  ASSERT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent/vellumark-test-bus");
  KeyringStore store("com.zonvia.sticky-notes");
  Status stored = store.store_tokens("t:o", {"a", "r", "i", 1});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "Failed to store tokens in keyring");
  Result<AuthTokens> read = store.retrieve_tokens("t:o");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "Failed to retrieve tokens from keyring");
}

}  // namespace
}  // namespace vellumark::auth
