#include "auth/keyring_store.h"

#include <libsecret/secret.h>

#include "base/utf8.h"
#include "log/log.h"

namespace vellumark::auth {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

Error take_error(GError* error) {
  Error taken(error != nullptr ? error->message : "unknown failure");
  g_clear_error(&error);
  return taken;
}

class SecretServiceBackend : public CredentialBackend {
 public:
  Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string service_text(service);
    const std::string account_text(account);
    const std::string label = "Vellumark sign-in (" + account_text + ")";
    const std::string secret_text(secret);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(), nullptr,
                                   &error, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (!stored) return take_error(error);
    return ok_status();
  }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    const std::string service_text(service);
    const std::string account_text(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_text.c_str(), "account",
                                                account_text.c_str(), nullptr);
    if (error != nullptr) return take_error(error);
    if (secret == nullptr) return std::optional<std::string>();
    std::string text(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(text));
  }

  Result<bool> remove(std::string_view service, std::string_view account) override {
    const std::string service_text(service);
    const std::string account_text(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_text.c_str(),
                                                        "account", account_text.c_str(), nullptr);
    if (error != nullptr) return take_error(error);
    return removed != FALSE;
  }
};

// The Secret Service keys entries by UTF-8 attributes; anything else names no entry.
Status open_entry(std::string_view service, std::string_view account) {
  if (!is_valid_utf8(service) || !is_valid_utf8(account)) {
    return Error("Failed to create keyring entry", Error("the service and the account must be UTF-8 text"));
  }
  return ok_status();
}

}  // namespace

std::shared_ptr<CredentialBackend> secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

KeyringStore::KeyringStore(std::string service, std::shared_ptr<CredentialBackend> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

Status KeyringStore::store_tokens(std::string_view account, const AuthTokens& tokens) const {
  auto text = write_stored_tokens(tokens);
  if (!text.ok()) return context("Failed to serialize tokens", std::move(text).error());
  VM_TRY(open_entry(service_, account));
  if (Status stored = backend_->set(service_, account, *text); !stored.ok()) {
    return context("Failed to store tokens in keyring", std::move(stored).error());
  }
  log::info(log::target::kKeyring, "Stored tokens for account: {}", account);
  return ok_status();
}

Result<std::optional<AuthTokens>> KeyringStore::find_tokens(std::string_view account) const {
  VM_TRY(open_entry(service_, account));
  auto text = backend_->get(service_, account);
  if (!text.ok()) return context("Failed to retrieve tokens from keyring", std::move(text).error());
  if (!text->has_value()) return std::optional<AuthTokens>();
  auto tokens = read_stored_tokens(**text);
  if (!tokens.ok()) return context("Failed to deserialize tokens", std::move(tokens).error());
  log::info(log::target::kKeyring, "Retrieved tokens for account: {}", account);
  return std::optional<AuthTokens>(std::move(tokens).value());
}

Result<AuthTokens> KeyringStore::retrieve_tokens(std::string_view account) const {
  auto found = find_tokens(account);
  if (!found.ok()) return std::move(found).error();
  if (!found->has_value()) return Error("Failed to retrieve tokens from keyring", Error("no entry"));
  return std::move(**found);
}

Result<bool> KeyringStore::delete_tokens_if_present(std::string_view account) const {
  VM_TRY(open_entry(service_, account));
  auto removed = backend_->remove(service_, account);
  if (!removed.ok()) return context("Failed to delete tokens from keyring", std::move(removed).error());
  if (*removed) log::info(log::target::kKeyring, "Deleted tokens for account: {}", account);
  return *removed;
}

Status KeyringStore::delete_tokens(std::string_view account) const {
  auto removed = delete_tokens_if_present(account);
  if (!removed.ok()) return std::move(removed).error();
  if (!*removed) return Error("Failed to delete tokens from keyring", Error("no entry"));
  return ok_status();
}

}  // namespace vellumark::auth
