// The slot for the pending sign-in (the managed state "pkceState"), and the wait that took the
// last one out of it. A new start drops a pending sign-in and cancels a waiting one, so that a
// user whose browser never came back can always start again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "auth/loopback.h"

namespace vellumark::auth {

// One wait for the browser: cancelled through its stop token, and marked finished once its
// listener is closed.
class CallbackWait {
 public:
  std::stop_token stop_token() const { return stop_.get_token(); }
  void cancel() { stop_.request_stop(); }
  void finished();
  // Raises the stop token and returns once the wait has finished.
  void cancel_and_await();

 private:
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;  // GUARDED_BY(mutex_)
};

// A pending sign-in taken out of the slot, with the means to cancel its wait. Its wait is over
// (and a new start no longer waits for it) once await() returned or it is destroyed.
class TakenSession {
 public:
  TakenSession(PkceSession session, std::shared_ptr<CallbackWait> wait)
      : session_(std::move(session)), wait_(std::move(wait)) {}
  TakenSession(TakenSession&&) = default;
  TakenSession& operator=(TakenSession&&) = delete;
  TakenSession(const TakenSession&) = delete;
  TakenSession& operator=(const TakenSession&) = delete;
  ~TakenSession();

  // await_oauth_callback on the session, cancelled by a newer start or by `ending` (the program is
  // ending). Once.
  Result<AuthorizationCode> await(std::stop_token ending = {}, const CallbackLimits& limits = {});

 private:
  std::optional<PkceSession> session_;
  std::shared_ptr<CallbackWait> wait_;
};

// Thread-safe. Holds no PkceSession or one; its lock is held for single steps only.
class PkceSlot {
 public:
  // Held by a start from before it drops the earlier attempt until it has stored its own, so that
  // starts do not overlap.
  std::unique_lock<std::mutex> serialise_start() { return std::unique_lock(start_mutex_); }
  // Drops the pending sign-in (closing its listener) and cancels the wait in progress, returning
  // once that wait has closed its listener: the port is free afterwards.
  void cancel_current();
  // Stores a new pending sign-in, dropping any earlier one.
  void store(PkceSession session);
  // Takes the pending sign-in out for a wait; nullopt when there is none.
  std::optional<TakenSession> take();

 private:
  std::mutex start_mutex_;
  std::mutex mutex_;
  std::optional<PkceSession> session_;  // GUARDED_BY(mutex_)
  std::shared_ptr<CallbackWait> wait_;  // GUARDED_BY(mutex_): the last one taken
};

}  // namespace vellumark::auth
