// The token store: each user's tokens kept as one JSON text in the system's credential store
// (the Secret Service), under a service name shared by all users and the user's identity key as
// the account. Nothing is ever written in the clear elsewhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/records.h"
#include "base/result.h"

namespace vellumark::auth {

// Whether a call may let the keyring ask the user to unlock a locked collection: its prompt waits for
// an answer, for as long as the user takes.
enum class UnlockPrompt { kAllowed, kNever };

// Where the entries live. Thread-safe; every call stands alone.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Sets the entry's secret, replacing any earlier one.
  virtual Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // The entry's secret, or nullopt when there is no entry. An entry that is there but cannot be
  // read, as in a locked keyring, is an error: it is not missing.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Removes the entry, every item of it or none; false when there was none. An entry that cannot be
  // removed is an error; one with an item in a locked collection names that collection as the user
  // sees it. With UnlockPrompt::kNever such an entry fails at once.
  virtual Result<bool> remove(std::string_view service, std::string_view account,
                              UnlockPrompt prompt = UnlockPrompt::kAllowed) = 0;
};

// The Secret Service over libsecret: the default collection (the login keyring), items of the
// generic schema with the attributes "service" and "account". Reading or removing an entry in a
// locked collection first lets the keyring ask the user to unlock it.
std::shared_ptr<CredentialBackend> secret_service_backend();

// Thread-safe: holds nothing but the service name and the backend. Each successful call logs one
// info line naming the account under notes_app::auth::keyring_store; failures log nothing, and no
// token text is ever logged.
class KeyringStore {
 public:
  explicit KeyringStore(std::string service, std::shared_ptr<CredentialBackend> backend = secret_service_backend());

  const std::string& service() const { return service_; }

  // "Failed to serialize tokens", "Failed to create keyring entry" (an account that is not UTF-8)
  // or "Failed to store tokens in keyring".
  Status store_tokens(std::string_view account, const AuthTokens& tokens) const;
  // A missing entry fails too: "Failed to retrieve tokens from keyring"; unreadable text is
  // "Failed to deserialize tokens".
  Result<AuthTokens> retrieve_tokens(std::string_view account) const;
  // The same, with a missing entry as nullopt; an entry that cannot be read (a locked keyring) still
  // fails.
  Result<std::optional<AuthTokens>> find_tokens(std::string_view account) const;
  // A missing entry fails too: "Failed to delete tokens from keyring".
  Status delete_tokens(std::string_view account) const;
  // The same, with a missing entry as false; an entry that cannot be deleted still fails.
  Result<bool> delete_tokens_if_present(std::string_view account, UnlockPrompt prompt = UnlockPrompt::kAllowed) const;

 private:
  std::string service_;
  std::shared_ptr<CredentialBackend> backend_;
};

}  // namespace vellumark::auth
