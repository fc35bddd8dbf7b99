// The main thread runs the GTK main loop, and every GTK and WebKit call happens there. Workers
// reach it through post_to_main() and run_on_main(), both safe to call from any thread.
//
// Work posted from a worker runs only while a main loop serves it: once App::run's loop has ended,
// what still waits and whatever is posted afterwards is dropped at once without running, and
// run_on_main's future answers MainLoopEnded. A worker never waits for a loop that will not run
// again.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace platform {

// Makes the calling thread the main thread. App does this when it is constructed and when it runs.
void set_main_thread();
bool is_main_thread();

// Runs `fn` on the main thread: at once when called there, otherwise from the main loop's next
// iteration (never on the calling worker, also not while the loop is stopped). An exception that
// escapes `fn` is logged and dropped. From a worker once the loop has ended, `fn` is dropped.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread from the main loop's next iteration, also when called there. Once
// the loop has ended, `fn` is dropped.
void post_to_main_later(std::function<void()> fn);

// What run_on_main's future holds when the main loop ended before the function could run.
class MainLoopEnded : public std::runtime_error {
 public:
  MainLoopEnded() : std::runtime_error("The application has ended") {}
};

namespace detail {
// post_to_main(fn), where `dropped` runs in place of `fn` when the loop has ended first: on the
// posting thread when it had ended already, else on the main thread as the loop ends.
void post_to_main(std::function<void()> fn, std::function<void()> dropped);
}  // namespace detail

// Runs `fn` on the main thread and hands its result (or exception) back through the future. Called
// on the main thread it runs at once, so waiting on the future there does not deadlock. When the
// main loop ends before `fn` ran, or had ended already, the future holds MainLoopEnded.
template <class F>
auto run_on_main(F fn) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  auto owned = std::make_shared<F>(std::move(fn));
  detail::post_to_main(
      [promise, owned] {
        try {
          if constexpr (std::is_void_v<R>) {
            (*owned)();
            promise->set_value();
          } else {
            promise->set_value((*owned)());
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      [promise] { promise->set_exception(std::make_exception_ptr(MainLoopEnded())); });
  return result;
}

// The span in which App::run's main loop serves posted work; App::run marks it. Main thread only.
// Work posted before the first start waits for the loop; work posted after an end, until the next
// start, is dropped.
void main_loop_started();
void main_loop_ended();

}  // namespace platform
