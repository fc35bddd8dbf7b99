#include "auth/named_tokens.h"

#include "db/repository.h"
#include "log/log.h"

namespace vellumark::auth {
namespace {

using db::kIdentityKeyName;

// REQUIRES: the store's write lock is held (an immediate transaction on `connection`).
// Deletes tokens no key names without ever asking the user to unlock them: a prompt would hold the
// lock, and with it every other program's writes, for as long as the user takes to answer. What cannot
// be deleted now is recorded, so that a later sign-in or sign-out removes it.
Status delete_unnamed(db::Connection& connection, const KeyringStore& tokens, const std::string& account,
                      std::string_view why) {
  if (auto removed = tokens.delete_tokens_if_present(account, UnlockPrompt::kNever); !removed.ok()) {
    log::warn(log::target::kAuth, "Could not remove the tokens of account {} ({}): {}", account, why,
              removed.error().chain());
    return db::record_tokens_to_remove(connection, account);
  }
  return db::forget_tokens_to_remove(connection, account);
}

}  // namespace

Status name_account(const db::Database& db, std::string_view account) {
  return db.transaction(db::TransactionBehavior::immediate, "Failed to set metadata",
                        [&](db::Connection& connection) -> Status {
                          VM_TRY(db::set_metadata(connection, kIdentityKeyName, account));
                          return db::forget_tokens_to_remove(connection, account);
                        });
}

Result<bool> keep_tokens_if_named(const db::Database& db, const KeyringStore& tokens, const std::string& account,
                                  std::string_view why) {
  return db.transaction(db::TransactionBehavior::immediate, [&](db::Connection& connection) -> Result<bool> {
    auto named = db::get_metadata(connection, kIdentityKeyName);
    if (!named.ok()) return std::move(named).error();
    if (named->has_value() && **named == account) return true;
    VM_TRY(delete_unnamed(connection, tokens, account, why));
    return false;
  });
}

Status unname_account(const db::Database& db, const KeyringStore& tokens, const std::string& account) {
  return db.transaction(db::TransactionBehavior::immediate, [&](db::Connection& connection) -> Status {
    auto removed = db::delete_metadata_if(connection, kIdentityKeyName, account);
    if (!removed.ok()) return std::move(removed).error();
    // Named by another account's sign-in since, the key stays; this account's tokens go either way.
    return delete_unnamed(connection, tokens, account, "signed out");
  });
}

void remove_tokens_left_behind(const db::Database& db, const KeyringStore& tokens) {
  auto left = db::list_tokens_to_remove(db);
  if (!left.ok()) {
    log::warn(log::target::kAuth, "Could not read the tokens left to remove: {}", left.error().chain());
    return;
  }
  for (const std::string& account : *left) {
    if (auto kept = keep_tokens_if_named(db, tokens, account, "left behind earlier"); !kept.ok()) {
      log::warn(log::target::kAuth, "Could not check the tokens of account {} left behind earlier: {}", account,
                kept.error().chain());
    }
  }
}

}  // namespace vellumark::auth
