// A process-wide value set at most once: the first value stays, later ones are dropped.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace morvellan_server::system {

template <class T>
class OnceCell {
public:
    // True when this call's value was taken.
    bool set(T value) {
        std::lock_guard guard(lock_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    // A copy of the value, none before it is set.
    std::optional<T> get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    std::optional<T> value_;
};

}  // namespace morvellan_server::system
