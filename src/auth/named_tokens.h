// Which tokens the credential store may keep: an account's tokens stay only while auth_identity_key
// names that account. Private to the sign-in service.
//
// Several programs may hold one notes.db (one started on another session bus, a tool), and all of
// them, and every other data folder, share one credential store. Tokens that no key names could never
// be signed out of; a key that names tokens gone fails every later command. So each step below is
// taken against the store's write lock (an immediate transaction on notes.db, which holds across
// processes; the commit lock of AuthManager holds only within one):
//
//   sign-in   I1 store the tokens
//             I2 [lock] name the account in the key; take it off the record of tokens to remove
//             I3 store the tokens once more
//   sign-out  S1 delete the tokens (the keyring may ask the user to unlock them)
//             S2 [lock] remove the key while it names the account; delete the tokens once more
//   refresh   R1 store the tokens
//             R2 [lock] read the key; when it no longer names the account, delete the tokens
//
// Why each step is where it is, for a refresh or sign-in of account A beside a sign-out of A in
// another program:
// - R1 before S1: S1 deletes what R1 stored. R1 between S1 and S2: S2 deletes it once more. R1
//   after S2: R2 finds the key gone and deletes it. Whichever R2 reads, the key and the tokens agree
//   once both are done.
// - A sign-in as A in one program beside a sign-out of A (or a refresh of A that finds the key gone)
//   in another: a deletion under the lock that comes before I2 can remove what I1 stored; I3 puts it
//   back. One that comes after I2 either finds the key naming A (R2 keeps the tokens) or removes the
//   key with them (S2: signed out, which the user asked for as well).
// - A deletion outside the lock could come after I3 and leave the key without tokens; that is why
//   the deletions of tokens no key names are made under it. S1 is the one outside: S2 follows it and
//   removes the key with the tokens whenever the key names A.
//
// No keyring call under the lock can wait for a user: the deletions made there never ask the keyring
// to unlock (UnlockPrompt::kNever), and a locked item fails them at once. What they could not delete
// goes on the record of tokens to remove, tried again at each sign-in and sign-out until it goes.
// Only accounts this store once named are ever removed: the credential store holds the accounts of
// other data folders too, under the same service name.
#pragma once

#include <string>
#include <string_view>

#include "auth/keyring_store.h"
#include "base/result.h"
#include "db/database.h"

namespace vellumark::auth {

// I2: the key names `account` from now on, and its tokens are no longer to be removed. Fails with
// "Failed to set metadata".
Status name_account(const db::Database& db, std::string_view account);

// R2, and every removal of tokens another account's sign-in left behind: under the lock, answers
// whether the key still names `account`; when it does not, deletes the account's tokens, or records
// them to remove later when they cannot be deleted now (logged at warn with `why`). Fails with the
// database's text when the key cannot be read.
Result<bool> keep_tokens_if_named(const db::Database& db, const KeyringStore& tokens, const std::string& account,
                                  std::string_view why);

// S2: under the lock, removes the key while it names `account` and deletes the account's tokens once
// more (a refresh may have stored them since S1). Fails with the database's text.
Status unname_account(const db::Database& db, const KeyringStore& tokens, const std::string& account);

// Tries again to remove the tokens on record as left behind, each only while the key does not name
// its account. A failure is logged and stays on record.
void remove_tokens_left_behind(const db::Database& db, const KeyringStore& tokens);

}  // namespace vellumark::auth
