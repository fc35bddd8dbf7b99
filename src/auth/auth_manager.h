// The sign-in service: its configuration, the credential store it keeps tokens in, and the
// signed-in user, if any. One object, shared by every command that needs it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/config.h"

namespace vellumark::auth {

// The credential-store service name every account's tokens are kept under.
inline constexpr std::string_view kKeyringService = "com.zonvia.sticky-notes";

// The token store: tokens live in the system's credential store under this service name, one
// entry per account.
class KeyringStore {
 public:
  explicit KeyringStore(std::string service) : service_(std::move(service)) {}
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The signed-in user while one is signed in.
struct AuthSession {
  std::string identity_key;  // the tenant id, a colon and the object id
};

// Thread-safe: the session is guarded by its own lock, held only for single reads and writes.
class AuthManager {
 public:
  explicit AuthManager(AuthConfig config) : config_(std::move(config)), keyring_(std::string(kKeyringService)) {}

  const AuthConfig& config() const { return config_; }
  const KeyringStore& keyring() const { return keyring_; }
  bool is_signed_in() const {
    std::lock_guard lock(mutex_);
    return session_.has_value();
  }

 private:
  const AuthConfig config_;
  const KeyringStore keyring_;
  mutable std::mutex mutex_;
  std::optional<AuthSession> session_;  // GUARDED_BY(mutex_); nobody is signed in at start
};

// Builds the service from `config`; touches neither the environment, the database nor the
// credential store.
inline std::shared_ptr<AuthManager> create_auth_manager(AuthConfig config) {
  return std::make_shared<AuthManager>(std::move(config));
}

// A sign-in that was started and waits for the browser's answer.
struct PkceSession {
  std::string code_verifier;
  std::string redirect_uri;
};

// The slot for the one pending sign-in; a new start replaces it, completing takes it out.
struct PkceSlot {
  std::mutex mutex;
  std::optional<PkceSession> session;  // GUARDED_BY(mutex)
};

}  // namespace vellumark::auth
