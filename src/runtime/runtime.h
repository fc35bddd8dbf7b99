// Where the program's work runs, and how it learns that the program is ending.
//
// Two pools. The task pool has a fixed number of threads for short work that never waits. The
// blocking pool is for everything that may wait: a command's whole body (it waits for the store's
// lock and the disk, for the main thread, later for the network or a browser) runs there, so a
// waiting command costs no task-pool thread and holds up no other command. The blocking pool starts
// a thread whenever work arrives and all of its threads are busy, up to a high cap, and lets a
// thread go after it has been idle for a while.
//
// The end: when the last window closes, the program raises the stop token, folds the store's log
// into notes.db when no store work is running, and leaves the process at once with _exit, whatever
// commands are still in flight (see app::run). It never destroys its Runtime: nothing a running
// task can reach is torn down under it, and no exit waits for a command. A change committed before
// the end stays in notes.db; one cut off mid-way is undone by SQLite's journal on the next open.
// Long waits (a sign-in waiting for the browser, a sync run) watch stop_token() and give up when
// it is raised, so they never hold an exit up, also where the Runtime is destroyed (the tests): its
// destructor raises the token and then waits for all work in flight and queued.
//
// Thread-safe.
#pragma once

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "runtime/blocking_pool.h"

namespace vellumark::runtime {

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
template <>
struct AsResult<void> {
  using type = Status;
};
}  // namespace detail

// What a task's exception is reported as: "Task join error: task failed: {what}".
Error join_error(const std::exception_ptr& exception);

class Runtime {
 public:
  // As many threads as a busy program could ever wait in at once: commands, sign-in, sync.
  static constexpr size_t kMaxBlockingThreads = 512;
  // How long an idle blocking thread is kept for the next piece of work.
  static constexpr std::chrono::milliseconds kBlockingKeepAlive{10'000};

  Runtime(size_t task_threads, size_t max_blocking_threads = kMaxBlockingThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Raises the stop token, then waits for the work in flight and queued on both pools.
  ~Runtime();

  // Starts `task` on the task pool and returns at once; nobody waits for it. The task must not
  // wait (for the store, the main thread, the network): that is spawn_blocking's. An exception
  // escaping the task is logged and dropped: callers that must answer someone catch their own.
  void spawn(std::function<void()> task);

  // Starts `task` on the blocking pool and returns at once; nobody waits for it. For work that may
  // wait, such as a command's body. Exceptions as for spawn().
  void spawn_blocking(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for it; on a blocking-pool thread (a command's body)
  // it runs right there. A Result or Status it returns is passed through; a plain value is
  // wrapped; an exception escaping it becomes "Task join error: {}". Call it from a blocking-pool
  // thread, or from a thread of one's own; never from a task-pool task or the main thread.
  template <class Work>
  auto run_blocking(Work&& work) -> typename detail::AsResult<std::invoke_result_t<Work>>::type {
    using Value = std::invoke_result_t<Work>;
    if (BlockingPool::on_pool_thread()) {
      try {
        if constexpr (std::is_void_v<Value>) {
          std::forward<Work>(work)();
          return ok_status();
        } else {
          return std::forward<Work>(work)();
        }
      } catch (...) {
        return join_error(std::current_exception());
      }
    }
    std::promise<Value> promise;
    std::future<Value> future = promise.get_future();
    blocking_.post([&promise, &work] {
      try {
        if constexpr (std::is_void_v<Value>) {
          std::forward<Work>(work)();
          promise.set_value();
        } else {
          promise.set_value(std::forward<Work>(work)());
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    try {
      if constexpr (std::is_void_v<Value>) {
        future.get();
        return ok_status();
      } else {
        return future.get();
      }
    } catch (...) {
      return join_error(std::current_exception());
    }
  }

  // Raised once, when the program is ending (its last window has closed) or the Runtime is being
  // destroyed. Work that waits long watches it and stops: a std::stop_callback that closes what it
  // waits on (a listening socket, a transfer), or a std::condition_variable_any wait given the token.
  // Work that ends this way answers as failed; what it committed before stays.
  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  // Raises the stop token; the program calls it when its last window has closed. Idempotent.
  void request_stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  asio::thread_pool tasks_;
  BlockingPool blocking_;
};

}  // namespace vellumark::runtime
