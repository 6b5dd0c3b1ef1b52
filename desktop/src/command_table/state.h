// Managed state: the long-lived objects that start-up registers and handlers ask for by type, and
// the application handle that every call carries.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace morvellan::command_table {

class ManagedState {
public:
    // Registers `object` as the one of its type, replacing an earlier one. Safe while calls run.
    template <class T>
    void manage(std::shared_ptr<T> object) {
        std::unique_lock lock(mutex_);
        objects_[std::type_index(typeid(T))] = std::move(object);
    }

    // The registered object of type T, or null when none is.
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// The application handle: the shell's own services reach handlers through it; it is always present.
class AppHandle {
public:
    AppHandle() : state_(std::make_shared<ManagedState>()) {}
    explicit AppHandle(std::shared_ptr<ManagedState> state)
        : state_(state ? std::move(state) : std::make_shared<ManagedState>()) {}

    ManagedState& state() const { return *state_; }

private:
    std::shared_ptr<ManagedState> state_;
};

}  // namespace morvellan::command_table
