// The sync engine: one run of bringing the note store and the notes web service together.
//
// A run prepares the pending notes, pulls the service's list, pushes up to ten due outbox entries
// and records the time of the last successful pull. What lasts is in the store alone: notes,
// outbox entries with their attempts, the sync version records, `last_sync_at` and
// `sync_account`. An engine serves one command call and is dropped before it answers.
//
// Thread safety: a run works on the calling thread and blocks it for its requests. The store
// handles are the application's one Database, so note commands may run between two steps of a
// run; get_pending_count may run beside a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/client.h"
#include "base/result.h"
#include "db/database.h"
#include "db/records.h"
#include "sync/settle.h"

namespace vellumark::sync {

// The sync_metadata key of the time of the last successful pull.
inline constexpr std::string_view kLastSyncAt = "last_sync_at";
// The sync_metadata key of the identity key whose notes the store last pulled.
inline constexpr std::string_view kSyncAccount = "sync_account";

// "Sync already in progress".
inline constexpr std::string_view kSyncInProgress = "Sync already in progress";
// The error of a run that ended early because its stop token was raised: the request in flight was
// dropped, its entry left as it was, and `last_sync_at` not written.
inline constexpr std::string_view kSyncStopped = "Sync stopped before it finished";
bool is_stopped(const Error& error);

// The outcome of one cycle. `errors` holds at most "Pull failed: {}" and then "Push failed: {}";
// one entry's failure never shows here (it is in the entry's last_error).
struct SyncResult {
  uint64_t notes_pulled = 0;
  uint64_t notes_pushed = 0;
  uint64_t conflicts = 0;
  std::vector<std::string> errors;

  bool operator==(const SyncResult&) const = default;
};

// `SyncResult { notes_pulled: 3, notes_pushed: 1, conflicts: 0, errors: [] }`.
std::string debug_text(const SyncResult& result);

struct SyncEngine {
  // nullptr in an engine that only counts.
  std::shared_ptr<const api::ApiClient> api;
  // Three handles of the one Database: note rows and items, the outbox, the sync metadata.
  db::Database note_rows;
  db::Database outbox;
  db::Database metadata;
  // True while a run of this engine is under way.
  std::shared_ptr<std::atomic<bool>> in_progress;
  // The identity key of the signed-in user; written as `sync_account` after a successful pull. A run
  // sends only this account's entries.
  std::optional<std::string> account;
};

// Touches neither the store nor the network.
SyncEngine create_sync_engine(db::Database db, std::shared_ptr<const api::ApiClient> api,
                              std::optional<std::string> account = std::nullopt);

// The outbox entries that wait for the engine's account, due, waiting or parked: its own and those
// made signed out, which its next run takes. Every entry when it has none. The store's error
// unchanged.
Result<int32_t> get_pending_count(const SyncEngine& engine);

// Runs one cycle, or fails at once with kSyncInProgress while another run of this engine is under
// way. `stop` ends the run at its next request: it then fails with kSyncStopped.
Result<SyncResult> run_sync(SyncEngine& engine, std::stop_token stop = {});

// The cycle itself; only run_sync calls it. Fails only when the preparation fails, when writing
// `last_sync_at` fails, or with kSyncStopped.
Result<SyncResult> run_sync_cycle(SyncEngine& engine, std::stop_token stop);

// Gives the engine's account the entries made signed out (a change belongs to the first account
// that syncs it), then queues an entry of that account for every "pending" note that has none: a
// create for a note the service has never acknowledged (no version record), else an update of all
// its fields carrying the service's version last seen here.
Status prepare_pending_notes(const SyncEngine& engine);

// The ids in the service's whole list, as one run's pull read them.
using ListedIds = std::unordered_set<std::string>;

struct Pulled {
  uint64_t count = 0;  // the notes in the list
  ListedIds ids;
};

// Reads the service's whole list and writes each of its notes over a local note that holds no
// unsent change, unless this device has seen that very version; then removes the quiet notes the
// service no longer has.
Result<Pulled> pull_from_server(const SyncEngine& engine, std::stop_token stop);

struct PushCounts {
  uint64_t pushed = 0;
  uint64_t conflicts = 0;
  // What ended the push early: the first failure of the outbox itself, or a rejected or missing
  // sign-in (no entry charged). The entries settled before it still count.
  std::optional<Error> failure;
};

// Sends the due entries of the engine's account (every due entry when it has none: nothing goes out
// then), oldest first and in order per note, at most ten: a note's next entry is due in the same
// run once the one before it is settled. `listed` is what this run's pull read, nullopt when it
// failed: only a 404 about a note missing from it is taken as the note's absence. Fails only with
// kSyncStopped.
Result<PushCounts> push_mutations(const SyncEngine& engine, std::optional<ListedIds> listed, std::stop_token stop);

// Sends one entry's requests and says how it ends; changes nothing in the store but the version
// the mark of a delete gave its note.
Settlement process_mutation(const SyncEngine& engine, const db::PendingMutation& entry,
                            const std::optional<ListedIds>& listed, std::stop_token stop);

}  // namespace vellumark::sync
