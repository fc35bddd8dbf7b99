// Keeps sync runs apart: one permit, taken without waiting for the whole run.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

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

}  // namespace vellumark::sync
