// An unbounded channel from any number of senders to one receiver. Sending never waits on the
// receiver: a sender holds the lock only to append, and messages come out in the order they went in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace morvellan_server::system::channel {

template <class T>
class Channel {
public:
    // False once the channel is closed (the message is dropped).
    bool send(T message) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(message));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for the next message. False when the channel is closed and drained.
    bool receive(T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // Waits for the next message until the deadline. False when the deadline passed first or the
    // channel is closed and drained.
    bool receive_until(T& out, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); })) return false;
        if (queue_.empty()) return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // Waits for at least one message and moves every waiting one into `out` (which must be
    // empty). False when the channel is closed and drained.
    bool receive_all(std::deque<T>& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return false;
        out.swap(queue_);
        return true;
    }

    // Takes what is waiting without waiting.
    void try_receive_all(std::deque<T>& out) {
        std::lock_guard lock(mutex_);
        out.swap(queue_);
    }

    // Later sends fail; what was sent before can still be received.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace morvellan_server::system::channel
