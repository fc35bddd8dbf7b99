// Locks the keyring on the session bus for as long as it lives: the default collection, through
// the Secret Service's own Lock, as a user does from the keyring's manager. At the end it unlocks it
// again whatever happened, with the password scripts/with-keyring gave the daemon, so that the next
// test finds it as before.
//
// Only for a keyring of the test's own, on a bus that can reach no display: locked, every suite
// sharing the daemon would fail, and the keyring's unlock prompt would wait on a display for an
// answer nobody gives. Where this cannot be so, nothing is locked and problem() says why.
#pragma once

#include <string>

namespace vellumark::testing_support {

class LockedKeyring {
 public:
  LockedKeyring();
  ~LockedKeyring();
  LockedKeyring(const LockedKeyring&) = delete;
  LockedKeyring& operator=(const LockedKeyring&) = delete;

  // Empty while the keyring is locked; otherwise why it is not.
  const std::string& problem() const { return problem_; }
  // Why the keyring of this process may not be locked at all, or empty: for a test to check before
  // it writes anything to the keyring.
  static std::string refusal();

 private:
  std::string collection_;  // the object path of the default collection, once locked
  std::string problem_;
};

}  // namespace vellumark::testing_support
