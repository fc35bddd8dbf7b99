#include "runtime/runtime.h"

#include "log/log.h"

namespace vellumark::runtime {

Error join_error(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return Error(fmt::format("Task join error: task failed: {}", e.what()));
  } catch (...) {
    return Error("Task join error: task failed with an unknown exception");
  }
}

namespace {

// Runs a task that nobody waits for; what escapes it can only be logged.
void run_detached(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    log::error(log::target::kApp, "{}", join_error(std::current_exception()).message());
  }
}

}  // namespace

Runtime::Runtime(size_t task_threads, size_t max_blocking_threads)
    : tasks_(task_threads), blocking_(max_blocking_threads, kBlockingKeepAlive) {}

Runtime::~Runtime() {
  request_stop();
  tasks_.join();
  // The blocking pool's own destructor, which runs next, waits for its work.
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(tasks_, [task = std::move(task)] { run_detached(task); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
  blocking_.post([task = std::move(task)] { run_detached(task); });
}

}  // namespace vellumark::runtime
