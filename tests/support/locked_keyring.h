// Locks the keyring on the session bus for as long as it lives: the default collection (or
// another, by its object path), through the Secret Service's own Lock, as a user does from the
// keyring's manager. At the end it unlocks it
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
  explicit LockedKeyring(const std::string& collection = "");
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

// A second collection of the keyring beside the default one, as another keyring a user keeps:
// made with the password scripts/with-keyring gave the daemon, so that LockedKeyring locks and
// unlocks it as it does the default one; deleted at the end. For the same suites as LockedKeyring.
class SecondCollection {
 public:
  SecondCollection();
  ~SecondCollection();
  SecondCollection(const SecondCollection&) = delete;
  SecondCollection& operator=(const SecondCollection&) = delete;

  // Its object path; empty when it could not be made, and problem() says why.
  const std::string& path() const { return path_; }
  const std::string& problem() const { return problem_; }
  // Puts `secret` in it under the attributes "service" and "account", as the program's token store
  // writes an entry in the default collection. Empty, or what failed.
  std::string store(const std::string& service, const std::string& account, const std::string& secret);

 private:
  std::string path_;
  std::string problem_;
};

}  // namespace vellumark::testing_support
