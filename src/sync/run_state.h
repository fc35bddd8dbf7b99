// Keeps sync runs apart: one permit per program, taken without waiting for the whole run, and one
// lock per notes.db across the programs that open it.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/result.h"

namespace vellumark::sync {

class SyncRunState {
 public:
  // The permit while a run holds it; given back when destroyed, on every path out of the run.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (state_ != nullptr) state_->held_.store(false, std::memory_order_release);
    }

   private:
    friend class SyncRunState;
    explicit Permit(SyncRunState* state) : state_(state) {}
    SyncRunState* state_;
  };

  // The permit, or nullopt while another run holds it.
  std::optional<Permit> try_acquire() {
    if (held_.exchange(true, std::memory_order_acquire)) return std::nullopt;
    return Permit(this);
  }

 private:
  std::atomic<bool> held_{false};
};

// An advisory lock on a file beside notes.db ("notes.db-sync"), held for a whole sync run: two
// instances of the program on one store must not interleave their runs, or one would send what the
// other already settled. The system gives the lock back when its holder is destroyed or its process
// ends, however it ends.
class StoreSyncLock {
 public:
  StoreSyncLock(StoreSyncLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreSyncLock& operator=(StoreSyncLock&&) = delete;
  ~StoreSyncLock();

  // The lock of the store at `database`, or nullopt while another holder has it. When the lock file
  // cannot be opened or locked, fails with "Failed to lock the sync: cannot open {file}: {reason}"
  // (or "cannot lock"), which is also logged at warn.
  static Result<std::optional<StoreSyncLock>> try_acquire(const std::filesystem::path& database);

 private:
  explicit StoreSyncLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vellumark::sync
