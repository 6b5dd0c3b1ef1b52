// An unbounded channel from any number of senders to one receiver. Sending never waits on the
// receiver: a sender holds the lock only to append, and messages come out in the order they went in.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace morvellan_server::system::channel {

// How long a receiver of a busy channel (a window's outbox, fed each frame of a terminal's output)
// watches for the next message before it sleeps: a burst would otherwise cost a sleep and a wake
// per message.
inline constexpr std::chrono::microseconds kReceiverSpin{30};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

template <class T>
class Channel {
public:
    // `spin`: how long a receiver that finds nothing watches before it sleeps; none by default.
    explicit Channel(std::chrono::microseconds spin = {}) : spin_(spin) {}

    // False once the channel is closed (the message is dropped).
    bool send(T message) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(message));
        }
        // Counted after the lock is let go, so that a spinning receiver does not take it while
        // the sender still holds it.
        if (spin_.count() > 0) posted_.fetch_add(1, std::memory_order_release);
        ready_.notify_one();
        return true;
    }

    // Waits for the next message. False when the channel is closed and drained.
    bool receive(T& out) {
        std::unique_lock lock(mutex_);
        spin(lock, std::chrono::steady_clock::time_point::max());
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
        spin(lock, deadline);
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
        spin(lock, std::chrono::steady_clock::time_point::max());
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
            posted_.fetch_add(1, std::memory_order_release);
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // With nothing queued, lets go of the lock and watches for a send or the close for a moment.
    void spin(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
        if (spin_.count() == 0 || closed_ || !queue_.empty()) return;
        const std::uint64_t seen = posted_.load(std::memory_order_relaxed);
        lock.unlock();
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + spin_);
        for (unsigned round = 0; posted_.load(std::memory_order_acquire) == seen; ++round) {
            spin_pause();
            if (round % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
        }
        lock.lock();
    }

    const std::chrono::microseconds spin_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
    // Counts sends and the close, so a spinning receiver sees them without the lock.
    std::atomic<std::uint64_t> posted_{0};
};

}  // namespace morvellan_server::system::channel
