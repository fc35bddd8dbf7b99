/*
 * Moves a pending sign-in from the slot to its single waiter and lets a newer start end that wait.
 * take() leaves a shared CallbackWait behind in the slot, through which cancel_current() can stop
 * the waiter and block until it reports that it has finished.
 */
#include "auth/pkce_slot.h"

namespace vellumark::auth {

void CallbackWait::finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  finished_cv_.notify_all();
}

void CallbackWait::cancel_and_await() {
  stop_.request_stop();
  std::unique_lock lock(mutex_);
  // The flag is checked under the mutex, so a wait that finished earlier returns at once.
  finished_cv_.wait(lock, [this] { return finished_; });
}

TakenSession::~TakenSession() {
  // The session goes before finished() is called, since a caller of cancel_and_await counts on the
  // listener being closed by then. A moved-from object has no wait_ and signals nothing.
  session_.reset();
  if (wait_) wait_->finished();
}

Result<AuthorizationCode> TakenSession::await(std::stop_token ending, const CallbackLimits& limits) {
  if (!session_) return Error("No active authentication flow");
  PkceSession session = std::move(*session_);
  // Moving from an optional leaves it engaged; the reset makes a second await() fail with the
  // error above.
  session_.reset();
  // If `ending` was already stopped, the callback runs right here and the wait starts out
  // cancelled.
  std::stop_callback on_ending(ending, [wait = wait_] { wait->cancel(); });
  Result<AuthorizationCode> outcome = await_oauth_callback(std::move(session), wait_->stop_token(), limits);
  wait_->finished();
  return outcome;
}

void PkceSlot::cancel_current() {
  std::shared_ptr<CallbackWait> wait;
  {
    std::lock_guard lock(mutex_);
    session_.reset();
    wait = std::move(wait_);
  }
  // Waiting happens after the lock is released, so the slot stays usable meanwhile.
  if (wait) wait->cancel_and_await();
}

void PkceSlot::store(PkceSession session) {
  // Declared before the lock, so the earlier session is destroyed only after the mutex is
  // released.
  std::optional<PkceSession> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(session_);
  session_ = std::move(session);
}

std::optional<TakenSession> PkceSlot::take() {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  auto wait = std::make_shared<CallbackWait>();
  wait_ = wait;
  std::optional<TakenSession> taken(std::in_place, std::move(*session_), std::move(wait));
  session_.reset();
  return taken;
}

}  // namespace vellumark::auth
