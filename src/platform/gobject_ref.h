// An owned reference to a GObject: unreffed when the owner goes. Main thread only, like the
// objects it holds.
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform {

template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over one reference the caller owns (a "transfer full" result).
  explicit GObjectRef(T* owned) : ptr_(owned) {}
  // Adds a reference of its own to an object someone else owns.
  static GObjectRef ref(T* borrowed) {
    if (borrowed != nullptr) g_object_ref(borrowed);
    return GObjectRef(borrowed);
  }
  // Sinks a floating reference (a new widget) and keeps it.
  static GObjectRef ref_sink(T* floating) {
    g_object_ref_sink(floating);
    return GObjectRef(floating);
  }

  GObjectRef(GObjectRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset(T* owned = nullptr) {
    if (ptr_ != nullptr) g_object_unref(ptr_);
    ptr_ = owned;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace platform
