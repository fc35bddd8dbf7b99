// The threads for work that waits: on the store's lock or the disk, on the keyring, on the network,
// on a browser. A thread is started whenever work arrives and every thread is busy, up to a high
// cap; a thread left idle for the keep-alive time ends. So work that waits never holds up other
// work, and an idle program keeps no threads.
//
// Thread-safe. The destructor runs what is queued and waits for every thread to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vellumark::runtime {

class BlockingPool {
 public:
  BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs `job` on an idle thread, else on a new one; with `max_threads` busy it waits its turn.
  void post(std::function<void()> job);

  // Whether the calling thread is a thread of some BlockingPool.
  static bool on_pool_thread();

  // Threads alive now, busy or idle.
  size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void reap_finished();  // REQUIRES: mutex_ held

  const size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_ended_;        // the destructor waits on it for the last thread
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mutex_)
  std::list<std::thread> running_;           // GUARDED_BY(mutex_)
  std::list<std::thread> finished_;          // GUARDED_BY(mutex_): ended, to be joined
  size_t idle_ = 0;                          // GUARDED_BY(mutex_): threads waiting for work
  bool stopping_ = false;                    // GUARDED_BY(mutex_)
};

}  // namespace vellumark::runtime
