// A value behind a short-held mutex that is marked broken when an update fails while holding it;
// a broken value is neither read nor written again. Any thread.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace orvanti::desktop::python_runner {

template <class T>
class Breakable {
 public:
  Breakable() = default;
  explicit Breakable(T value) : value_(std::move(value)) {}

  // A copy of the value, or nothing when broken.
  std::optional<T> read() const {
    std::lock_guard lock(mutex_);
    if (broken_) return std::nullopt;
    return value_;
  }

  // Runs `change` on the value under the lock, unless broken (then false). An exception from
  // `change` marks the value broken and goes on to the caller.
  template <class F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      std::forward<F>(change)(value_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace orvanti::desktop::python_runner
