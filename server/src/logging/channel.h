// The unbounded channel between log producers and a writer thread. Producers hold the lock only
// to append; the writer takes everything waiting in one swap, so no producer ever waits on the
// writer's disk.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace morvellan_server::logging {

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

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
};

}  // namespace morvellan_server::logging
