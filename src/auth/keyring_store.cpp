#include "auth/keyring_store.h"

#include <libsecret/secret.h>

#include <memory>

#include "base/utf8.h"
#include "log/log.h"

namespace vellumark::auth {
namespace {

// The Secret Service keys entries by UTF-8 attributes; anything else names no entry.
constexpr const char* kNotUtf8 = "the service and the account must be UTF-8 text";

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

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct AttributesUnref {
  void operator()(GHashTable* attributes) const { g_hash_table_unref(attributes); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Items = std::unique_ptr<GList, ItemsFree>;  // null when nothing was found

// The items of the entry (service, account). Unless `prompt` forbids it, a locked one is offered to
// the user to unlock first, through the keyring's own prompt where one can be shown; it comes back
// locked when nobody unlocked it. libsecret's password calls cannot be used for reading and
// removing: they answer a locked item as if there were none.
Result<Items> find_items(const std::string& service, const std::string& account, bool all,
                         UnlockPrompt prompt = UnlockPrompt::kAllowed) {
  GError* error = nullptr;
  const std::unique_ptr<SecretService, GObjectUnref> secrets(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!secrets) return take_error(error);
  const std::unique_ptr<GHashTable, AttributesUnref> attributes(
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
  if (!attributes) return Error(kNotUtf8);
  const auto flags = static_cast<SecretSearchFlags>((prompt == UnlockPrompt::kAllowed ? SECRET_SEARCH_UNLOCK : 0) |
                                                    (all ? SECRET_SEARCH_ALL : 0));
  Items items(secret_service_search_sync(secrets.get(), schema(), attributes.get(), flags, nullptr, &error));
  if (error != nullptr) return take_error(error);
  return items;
}

SecretItem* item_of(const GList* node) { return static_cast<SecretItem*>(node->data); }

// The collection that holds `item`, as the user sees it in the keyring's manager: its label, or its
// object path when it has none (or it cannot be read).
std::string collection_name(SecretItem* item) {
  auto* proxy = reinterpret_cast<GDBusProxy*>(item);  // a SecretItem is a GDBusProxy
  const std::string item_path = g_dbus_proxy_get_object_path(proxy);
  const std::string path = item_path.substr(0, item_path.rfind('/'));
  GError* error = nullptr;
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> answer(
      g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
                                  "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Label"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error),
      g_variant_unref);
  g_clear_error(&error);
  if (!answer) return path;
  GVariant* boxed = nullptr;
  g_variant_get(answer.get(), "(v)", &boxed);
  const std::unique_ptr<GVariant, decltype(&g_variant_unref)> label(boxed, g_variant_unref);
  if (!g_variant_is_of_type(label.get(), G_VARIANT_TYPE_STRING)) return path;
  const std::string text = g_variant_get_string(label.get(), nullptr);
  return text.empty() ? path : text;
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

  // A locked entry is an error (the keyring's "Cannot get secret of a locked object"), not a
  // missing one.
  Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    auto items = find_items(std::string(service), std::string(account), false);
    if (!items.ok()) return std::move(items).error();
    if (*items == nullptr) return std::optional<std::string>();
    SecretItem* item = item_of(items->get());  // an unlocked one, when there is one
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) return take_error(error);
    const std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
    if (text == nullptr) return Error("the entry holds no text");
    return std::optional<std::string>(text);
  }

  // Every item of the entry goes, or none: one that stays locked, as in a second collection that is
  // locked while the default one is not, fails the removal before any item is deleted, so that
  // what failed leaves the entry as readable as it was.
  Result<bool> remove(std::string_view service, std::string_view account, UnlockPrompt prompt) override {
    auto items = find_items(std::string(service), std::string(account), true, prompt);
    if (!items.ok()) return std::move(items).error();
    if (*items == nullptr) return false;
    for (const GList* node = items->get(); node != nullptr; node = node->next) {
      // Which keyring to unlock is all the user can do about it.
      if (secret_item_get_locked(item_of(node))) {
        return Error("the keyring \"" + collection_name(item_of(node)) + "\" is locked");
      }
    }
    for (const GList* node = items->get(); node != nullptr; node = node->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(item_of(node), nullptr, &error)) return take_error(error);
    }
    return true;
  }
};

Status open_entry(std::string_view service, std::string_view account) {
  if (!is_valid_utf8(service) || !is_valid_utf8(account)) {
    return Error("Failed to create keyring entry", Error(kNotUtf8));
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

Result<bool> KeyringStore::delete_tokens_if_present(std::string_view account, UnlockPrompt prompt) const {
  VM_TRY(open_entry(service_, account));
  auto removed = backend_->remove(service_, account, prompt);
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
