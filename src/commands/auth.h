// The four sign-in commands. Each answers the page with JSON text, or fails with the text the page
// is shown, alone.
//
// They block the calling thread: they talk to the credential store, the database and the token
// endpoint, and complete_auth_flow waits for the browser for as long as the user takes. Run them
// where waiting holds up no other command, never on the main thread.
#pragma once

#include <functional>
#include <string>

#include "auth/auth_manager.h"
#include "auth/config.h"
#include "auth/loopback.h"
#include "auth/pkce.h"
#include "auth/pkce_slot.h"
#include "base/result.h"
#include "db/database.h"

namespace vellumark::commands {

// Where a start takes its settings and its randomness; tests replace them.
struct SignInSources {
  std::function<Result<auth::AuthConfig>()> load_config = auth::load_auth_config;
  auth::RandomSource random = auth::system_random();
};

// Reads the settings afresh, checks the redirect URI (an http address on localhost or 127.0.0.1,
// with a port other than 0) and the authority (check_authority), drops the pending sign-in and
// cancels a waiting one, binds the listener at the redirect port on the loopback addresses the
// redirect's host needs (loopback_addresses_for: 127.0.0.1, and [::1] too for localhost) and parks
// the new attempt in the slot. Fails with "Cannot listen for OAuth callback on port {port}: {why}"
// when any of them is taken. Starts are serialised. Answers {"authorization_url":…}.
Result<std::string> start_auth_flow(auth::PkceSlot& slot, const SignInSources& sources = {});

// Takes the pending sign-in, waits for the browser's callback, has the code exchanged and the user
// signed in by `auth`. Answers {"identity":…}. "No active authentication flow" without a pending
// sign-in; kSignInCancelled when a newer start cancelled the wait. Once `ending` is raised (the
// program is ending) the wait and the token request stop at once.
Result<std::string> complete_auth_flow(auth::PkceSlot& slot, const db::Database& db, auth::AuthManager& auth,
                                       std::stop_token ending = {}, const auth::CallbackLimits& limits = {});

// Takes a stored session up when needed and answers the AuthStatus JSON.
Result<std::string> get_auth_state(const db::Database& db, auth::AuthManager& auth);

// Takes a stored session up when needed, then deletes the user's tokens, removes auth_identity_key
// while it names that user and empties the session as one step (AuthManager::end_session). An entry
// already gone from the keyring counts as deleted. Answers null.
Result<std::string> sign_out(const db::Database& db, auth::AuthManager& auth);

}  // namespace vellumark::commands
