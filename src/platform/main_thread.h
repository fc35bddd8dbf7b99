// The main thread runs the GTK main loop, and every GTK and WebKit call happens there. Workers
// reach it through post_to_main() and run_on_main(), both safe to call from any thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform {

// Makes the calling thread the main thread. App does this when it is constructed and when it runs.
void set_main_thread();
bool is_main_thread();

// Runs `fn` on the main thread: at once when called there, otherwise from the main loop's next
// iteration (never on the calling worker, also not while the loop is stopped). An exception that
// escapes `fn` is logged and dropped.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread from the main loop's next iteration, also when called there.
void post_to_main_later(std::function<void()> fn);

// Runs `fn` on the main thread and hands its result (or exception) back through the future. Called
// on the main thread it runs at once, so waiting on the future there does not deadlock. The future
// is left waiting if the main loop never runs again.
template <class F>
auto run_on_main(F fn) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result;
}

}  // namespace platform
