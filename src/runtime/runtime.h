// Where command work runs: a task pool for command bodies and a blocking pool for store work.
//
// A command task may wait for blocking work (run_blocking); blocking work never waits for a task,
// so the two pools cannot starve each other. Thread-safe; the destructor waits for queued work.
#pragma once

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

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
  Runtime(size_t task_threads, size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts `task` on the task pool and returns at once; nobody waits for it. An exception escaping
  // the task is logged and dropped: callers that must answer someone catch their own.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for it. A Result or Status it returns is passed
  // through; a plain value is wrapped; an exception escaping it becomes "Task join error: {}".
  template <class Work>
  auto run_blocking(Work&& work) -> typename detail::AsResult<std::invoke_result_t<Work>>::type {
    using Value = std::invoke_result_t<Work>;
    std::promise<Value> promise;
    std::future<Value> future = promise.get_future();
    asio::post(blocking_, [&promise, &work] {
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

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace vellumark::runtime
