/*
 * Builds the engine and lets one cycle at a time through: run_sync claims the shared flag, hands
 * over to run_sync_cycle and clears the flag, while counting reads the outbox without looking at
 * it.
 */
#include "sync/engine.h"

#include <utility>

#include "db/repository.h"
#include "json/reader.h"

namespace vellumark::sync {

// Matched by exact text, so an error that wraps kSyncStopped in more words no longer counts as a
// stop.
bool is_stopped(const Error& error) { return error.message() == kSyncStopped; }

std::string debug_text(const SyncResult& result) {
  std::string errors = "[";
  for (std::size_t i = 0; i < result.errors.size(); ++i) {
    if (i > 0) errors += ", ";
    errors += json::debug_quoted(result.errors[i]);
  }
  errors += "]";
  return "SyncResult { notes_pulled: " + std::to_string(result.notes_pulled) +
         ", notes_pushed: " + std::to_string(result.notes_pushed) + ", conflicts: " + std::to_string(result.conflicts) +
         ", errors: " + errors + " }";
}

SyncEngine create_sync_engine(db::Database db, std::shared_ptr<const api::ApiClient> api,
                              std::optional<std::string> account) {
  // Copies of the engine share this one flag, so they exclude each other too.
  return SyncEngine{std::move(api), db, db, db, std::make_shared<std::atomic<bool>>(false), std::move(account)};
}

Result<int32_t> get_pending_count(const SyncEngine& engine) {
  if (engine.account) return db::count_mutations_waiting_for(engine.outbox, *engine.account);
  return db::count_pending_mutations(engine.outbox);
}

Result<SyncResult> run_sync(SyncEngine& engine, std::stop_token stop) {
  // Test and claim are one atomic step; a refused caller leaves the flag to its holder.
  if (engine.in_progress->exchange(true)) return Error(std::string(kSyncInProgress));
  Result<SyncResult> outcome = run_sync_cycle(engine, std::move(stop));
  engine.in_progress->store(false);
  return outcome;
}

}  // namespace vellumark::sync
