// A field of an update that may leave a value alone, clear it or set it: in JSON, the key absent,
// the key with null, or the key with a value.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

namespace vellumark::json {

template <class T>
class Patch {
 public:
  // Leaves the value alone.
  Patch() = default;
  static Patch keep() { return Patch(); }
  static Patch clear() { return Patch(std::optional<T>()); }
  static Patch set(T value) { return Patch(std::optional<T>(std::move(value))); }

  bool keeps() const { return !state_.has_value(); }
  bool clears() const { return state_.has_value() && !state_->has_value(); }
  bool sets() const { return state_.has_value() && state_->has_value(); }

  // The new value; only when sets().
  const T& value() const& {
    assert(sets());
    return **state_;
  }
  T&& value() && {
    assert(sets());
    return std::move(**state_);
  }

  bool operator==(const Patch&) const = default;

 private:
  explicit Patch(std::optional<T> state) : state_(std::move(state)) {}

  std::optional<std::optional<T>> state_;
};

}  // namespace vellumark::json
