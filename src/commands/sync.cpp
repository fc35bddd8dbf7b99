#include "commands/sync.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "api/client.h"
#include "auth/config.h"
#include "db/repository.h"
#include "sync/engine.h"

namespace vellumark::commands {
namespace {

constexpr const char* kBaseVariable = "VITE_NOTES_API_BASE_URL";

std::string write_sync_result(const sync::SyncResult& result) {
  nlohmann::ordered_json json = {{"notes_pulled", result.notes_pulled},
                                 {"notes_pushed", result.notes_pushed},
                                 {"conflicts", result.conflicts},
                                 {"errors", result.errors}};
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The store shows the notes of the account it last synced with: while that account's changes wait
// to be sent, a different user's sync is refused, and with it a pull that would show the other
// user's notes around them. Only what a run of that account could send holds it back: not a parked
// entry, nor one queued behind another entry of its note. Behind a change of the user asking, an
// entry waits for that user's run, and refusing that run for it would leave both users unable to
// sync for good.
Status check_account(const db::Database& db, const std::optional<std::string>& account) {
  if (!account) return ok_status();
  auto bound = db::get_metadata(db, sync::kSyncAccount);
  if (!bound.ok()) return std::move(bound).error();
  if (!bound->has_value() || **bound == *account) return ok_status();
  auto waiting = db::count_sendable_mutations(db, **bound);
  if (!waiting.ok()) return std::move(waiting).error();
  if (*waiting > 0) return Error(std::string(kOtherAccountWaiting));
  return ok_status();
}

// Raises `stop` when `limit` passes before finish() is called. The run it bounds is never cut off:
// it sees the stop at its next request and returns on its own.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::stop_source stop)
      : watcher_([this, limit, stop]() mutable {
          std::unique_lock lock(mutex_);
          if (!finished_changed_.wait_for(lock, limit, [this] { return finished_; })) {
            passed_ = true;
            stop.request_stop();
          }
        }) {}
  ~Deadline() { finish(); }

  // Returns whether the deadline had passed.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ = false;  // GUARDED_BY(mutex_)
  bool passed_ = false;    // written by the watcher before it ends; read after join
  std::thread watcher_;
};

}  // namespace

Result<std::string> get_sync_state(const db::Database& db, auth::AuthManager& auth) {
  VM_TRY(auth.ensure_session_restored(db));
  std::optional<std::string> account;
  if (auto identity = auth.snapshot_auth_state().identity) account = identity->key();
  // Counting sends nothing, so no client is built.
  sync::SyncEngine engine = sync::create_sync_engine(db, nullptr, std::move(account));
  auto count = sync::get_pending_count(engine);
  if (!count.ok()) return std::move(count).error();
  return nlohmann::ordered_json{{"pending_count", *count}}.dump();
}

Result<std::string> trigger_sync(const db::Database& db, std::shared_ptr<auth::AuthManager> auth,
                                 sync::SyncRunState& state, const SyncCommandSettings& settings) {
  std::optional<sync::SyncRunState::Permit> permit = state.try_acquire();
  if (!permit) return Error(std::string(sync::kSyncInProgress));
  // Another instance of the program may be syncing this very store.
  auto store_lock = sync::StoreSyncLock::try_acquire(db.path());
  if (!store_lock.ok()) return std::move(store_lock).error();
  if (!store_lock->has_value()) return Error(std::string(sync::kSyncInProgress));

  VM_TRY(auth->ensure_session_follows_store(db));
  std::optional<std::string> account;
  if (auto identity = auth->snapshot_auth_state().identity) account = identity->key();
  VM_TRY(check_account(db, account));

  auto base = auth::env_or_default(kBaseVariable, kDefaultNotesApiBase);
  if (!base.ok()) return std::move(base).error();
  // The run sends only under the account it began with, the one check_account cleared: signed
  // out, or signed in as another user meanwhile, its next request fails before it is sent and the
  // entries not sent yet stay queued for that account. A run begun signed out sends nothing.
  auto client = api::create_api_client(
      std::move(base).value(),
      [auth, db, account](std::stop_token stop) { return auth->get_access_token(db, account, std::move(stop)); },
      settings.timeouts);
  if (!client.ok()) return std::move(client).error();
  sync::SyncEngine engine = sync::create_sync_engine(
      db, std::make_shared<const api::ApiClient>(std::move(client).value()), std::move(account));

  std::stop_source stop;
  std::stop_callback on_ending(settings.ending, [&stop] { stop.request_stop(); });
  Deadline deadline(settings.deadline, stop);
  Result<sync::SyncResult> outcome = sync::run_sync(engine, stop.get_token());
  const bool timed_out = deadline.finish();
  // A run that finished before it saw the stop stands, even past the deadline.
  if (outcome.ok()) return write_sync_result(*outcome);
  if (timed_out && sync::is_stopped(outcome.error())) return Error(std::string(kSyncTimedOut));
  return std::move(outcome).error();
}

}  // namespace vellumark::commands
