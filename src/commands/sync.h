// The two sync commands: the number of changes waiting to be sent, and one sync run.
//
// Each call builds its own client and engine and drops them before it answers. Both block the
// calling thread (the keyring, the store, and for trigger_sync the network): run them where waiting
// holds up no other command, never on the main thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.h"
#include "auth/auth_manager.h"
#include "base/result.h"
#include "db/database.h"
#include "sync/run_state.h"

namespace vellumark::commands {

// The notes web API the program talks to when VITE_NOTES_API_BASE_URL does not say otherwise.
inline constexpr std::string_view kDefaultNotesApiBase = "https://notes.vellumark.app/api";

inline constexpr std::string_view kSyncTimedOut = "Sync timed out after 35 seconds";
inline constexpr std::string_view kOtherAccountWaiting = "Changes on this device are waiting to sync to another account";

struct SyncCommandSettings {
  // How long a run may take before it is stopped.
  std::chrono::milliseconds deadline{std::chrono::seconds(35)};
  // Raised when the program ends: the run stops at its next request.
  std::stop_token ending;
  // How long one request may take to connect, and in all.
  api::ApiTimeouts timeouts;
};

// Takes a stored session up when needed and answers {"pending_count":N}: the outbox entries, due,
// waiting or parked, that wait for the signed-in user (their own and those made signed out); every
// entry when nobody is signed in. Sends nothing.
Result<std::string> get_sync_state(const db::Database& db, auth::AuthManager& auth);

// Runs one sync under `state`, answering {"notes_pulled":…,"notes_pushed":…,"conflicts":…,
// "errors":[…]}. Refused at once with "Sync already in progress" while another run holds `state`;
// with kOtherAccountWaiting when the signed-in user is not the one this store last synced with and
// that user's changes wait to be sent; with kSyncTimedOut once the run, stopped at the deadline, has
// returned. The run sends only the changes of the user signed in when it began, and only as that
// user: after a sign-out or another user's sign-in its requests fail with "No active
// authentication", and what it has not sent stays queued.
// `state` is given back before the answer on every path.
Result<std::string> trigger_sync(const db::Database& db, std::shared_ptr<auth::AuthManager> auth,
                                 sync::SyncRunState& state, const SyncCommandSettings& settings = {});

}  // namespace vellumark::commands
