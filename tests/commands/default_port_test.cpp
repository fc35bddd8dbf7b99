// A sign-in started with the built-in settings listens on port 8765 of 127.0.0.1 and [::1] (its
// redirect names localhost). The only test that binds that port; ctest runs it alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/auth.h"
#include "support/raw_client.h"

namespace vellumark::commands {
namespace {

TEST(DefaultRedirect, ListensOnPort8765) {
  for (const char* name :
       {"VITE_NOTES_API_SCOPE", "VITE_ENTRA_CLIENT_ID", "VITE_ENTRA_AUTHORITY", "VITE_OAUTH_REDIRECT_URI"}) {
    unsetenv(name);
  }
  auth::PkceSlot slot;
  Result<std::string> started = start_auth_flow(slot);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_NE(started->find("&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fauth%2Fcallback&"), std::string::npos);
  EXPECT_FALSE(auth::LoopbackListener::bind(8765).ok());
  EXPECT_FALSE(testing_support::OtherIpv6Listener(8765).holds());

  // Starting again replaces the pending attempt, whose listener held the port.
  EXPECT_TRUE(start_auth_flow(slot).ok());

  // A port held by anyone else refuses the start.
  auth::PkceSlot other;
  Result<std::string> refused = start_auth_flow(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Cannot listen for OAuth callback on port 8765: Address already in use (os error 98)");

  slot.cancel_current();
  EXPECT_TRUE(auth::LoopbackListener::bind(8765, auth::LoopbackAddresses::kIpv4AndIpv6).ok())
      << "dropping the attempt frees the port";
}

}  // namespace
}  // namespace vellumark::commands
