// A single-use channel from one sender to one waiting receiver: at most one value goes through,
// and the receiver tells an arrived value from a channel closed without one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace morvellan_server::system::channel {

template <class T>
class OneAnswer {
public:
    enum class Wait { Arrived, Closed, TimedOut };

    // False when a value went through already or the channel is closed.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || value_) return false;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
        return true;
    }

    // The receiver then sees Closed, unless the value arrived first.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Without waiting: Arrived (the value moved into `out`), Closed, or TimedOut when nothing came yet.
    Wait try_take(std::optional<T>& out) {
        std::lock_guard lock(mutex_);
        if (!value_) return closed_ ? Wait::Closed : Wait::TimedOut;
        out = std::move(value_);
        value_.reset();
        closed_ = true;
        return Wait::Arrived;
    }

    // Waits until the deadline; on Arrived the value is moved into `out`.
    Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return closed_ || value_.has_value(); })) return Wait::TimedOut;
        if (!value_) return Wait::Closed;
        out = std::move(value_);
        value_.reset();
        closed_ = true;
        return Wait::Arrived;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
    bool closed_ = false;
};

template <class T>
using OneAnswerPtr = std::shared_ptr<OneAnswer<T>>;

}  // namespace morvellan_server::system::channel
