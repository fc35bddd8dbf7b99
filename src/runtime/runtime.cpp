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

Runtime::Runtime(size_t task_threads, size_t blocking_threads) : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  tasks_.join();
  blocking_.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(tasks_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      log::error(log::target::kApp, "{}", join_error(std::current_exception()).message());
    }
  });
}

}  // namespace vellumark::runtime
