// Managed application state: one shared value per type, registered once and looked up by type.
// Any thread: every operation takes the registry's own short-held mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace orvanti::desktop {

class ManagedState {
 public:
  // False, and nothing changes, when a value of this type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered value, or null when none of this type is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace orvanti::desktop
