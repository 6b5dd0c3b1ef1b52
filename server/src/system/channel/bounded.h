// A bounded channel from one or more senders to one receiver: a sender waits while it is full, so
// a fast producer is held back by a slow consumer; closing wakes both sides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace morvellan_server::system::channel {

// What a wait for the next message found.
enum class Received {
    Message,   // `out` holds it
    Closed,    // the channel is closed and drained
    TimedOut,  // the deadline passed first
};

template <class T>
class BoundedChannel {
public:
    // `capacity` at least 1.
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Waits while the channel is full. False once it is closed, also while this send waited (the
    // message is dropped).
    bool send(T message) {
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
            if (closed_) return false;
            queue_.push_back(std::move(message));
        }
        ready_.notify_one();
        return true;
    }

    Received receive_until(T& out, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); })) return Received::TimedOut;
        return take(lock, out);
    }

    // Waits as long as it takes.
    Received receive(T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return take(lock, out);
    }

    // Later sends fail and a waiting sender gives up; what was sent before can still be received.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    Received take(std::unique_lock<std::mutex>& lock, T& out) {
        if (queue_.empty()) return Received::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        room_.notify_one();
        return Received::Message;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace morvellan_server::system::channel
