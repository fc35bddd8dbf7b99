#include "runtime/blocking_pool.h"

#include <utility>

#include "log/log.h"

namespace vellumark::runtime {
namespace {

thread_local bool t_on_pool_thread = false;

void join_all(std::list<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
  threads.clear();
}

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads > 0 ? max_threads : 1), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  // The threads run what is queued, then end one by one.
  all_ended_.wait(lock, [this] { return running_.empty(); });
  std::list<std::thread> finished = std::move(finished_);
  lock.unlock();
  join_all(finished);
}

bool BlockingPool::on_pool_thread() { return t_on_pool_thread; }

size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

void BlockingPool::post(std::function<void()> job) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Every idle thread takes one job; start a thread for each job that no idle thread covers.
    if (queue_.size() > idle_ && running_.size() < max_threads_) {
      running_.emplace_back();
      auto self = std::prev(running_.end());
      *self = std::thread(&BlockingPool::work, this, self);
    } else {
      work_ready_.notify_one();
    }
    finished = std::move(finished_);
    finished_.clear();
  }
  join_all(finished);
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  t_on_pool_thread = true;
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs catch their own; this keeps the thread alive should one not.
        log::error(log::target::kApp, "A blocking job ended with an exception");
      }
      job = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for the whole keep-alive time
  }
  finished_.splice(finished_.end(), running_, self);
  if (running_.empty()) all_ended_.notify_all();
}

}  // namespace vellumark::runtime
