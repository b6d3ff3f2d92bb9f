// The host's registry of shared state: one value per type, registered once (at setup) and
// handed to every command that asks for it.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <typeindex>

namespace quillfern::host {

class StateRegistry {
 public:
  // Registers the value of type T. Returns false, and keeps the first value, when a T is
  // already registered. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The registered T, or null. Any thread.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Drops every registered value (the run is over). Holders of a value keep theirs. Any thread.
  void clear() {
    std::map<std::type_index, std::shared_ptr<void>> dropped;
    {
      std::unique_lock lock(mutex_);
      dropped.swap(values_);
    }
    // The values are released here, outside the lock: a value's destructor may ask the registry.
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quillfern::host
