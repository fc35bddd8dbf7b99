// Shared objects the commands take by key ("db", "authManager"): registered once at start-up by the
// setup hook, looked up by every command. Safe for concurrent access from any thread.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "platform/errors.h"

namespace platform {

class StateRegistry {
 public:
  // Registers `object` under `key`. Returns false, and keeps the first object, when the key is
  // already taken.
  template <class T>
  bool manage(std::string key, std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::move(key), Entry{typeid(T), std::move(object)}).second;
  }

  // The object under `key` for `command`; an error naming both when none is registered or it is
  // not a T.
  template <class T>
  Result<std::shared_ptr<T>> get(std::string_view key, std::string_view command) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return Error(fmt::format("No state is managed under `{}`, which command `{}` takes", key, command));
    }
    if (it->second.type != std::type_index(typeid(T))) {
      return Error(fmt::format("The state managed under `{}` is not of the type command `{}` takes", key, command));
    }
    return std::static_pointer_cast<T>(it->second.object);
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // GUARDED_BY(mutex_)
};

}  // namespace platform
