// Error values and Result<T>: how a failure travels inside and between modules.
//
// An Error is a message with an optional cause beneath it, as in "Failed to upsert note" caused by
// "CHECK constraint failed: ...". Only the outermost message is shown to the user; the whole chain
// is for logs. No exception crosses a module border: functions that can fail return Result<T>.
//
// They live in a namespace of their own, not the program's, because the platform layer (src/platform),
// which names no program, speaks them too; the program's modules use them as their own.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The text shown wherever the error is reported.
  const std::string& message() const { return message_; }
  // The error beneath this one, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // "message: cause: cause's cause", for logs and test failures.
  std::string chain() const {
    std::string text = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) text += ": " + e->message_;
    return text;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Wraps `cause` in a context message: the new outermost message.
inline Error context(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace base

namespace vellumark {
using base::context;
using base::Error;
using base::ok_status;
using base::Result;
using base::Status;
}  // namespace vellumark

// Returns early from the enclosing function with the error of `expr` when it failed.
#define VM_TRY(expr)                                                                                  \
  do {                                                                                                \
    if (auto vm_try_result_ = (expr); !vm_try_result_.ok()) return std::move(vm_try_result_).error(); \
  } while (false)
