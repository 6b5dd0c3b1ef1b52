// The channel between log producers and a writer thread. Sending never waits on the writer's disk,
// and what the channel and the writer's batch hold together stays within a byte budget: a message
// past it is dropped and counted, and the count rides on the next message that gets in, so the
// writer can say where entries went missing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace morvellan_server::logging {

inline constexpr std::size_t kChannelBytes = 8 * 1024 * 1024;

// How long a writer that ran dry stays awake for more before it sleeps: senders wake only a
// sleeping writer, so a steady stream costs one wake per linger rather than one per message.
inline constexpr std::chrono::milliseconds kWriterLinger{5};

template <class T>
class Channel {
public:
    struct Item {
        T message;
        std::uint64_t dropped_before = 0;  // messages dropped since the one before this
    };

    // The bytes a message holds, its own size included; 0 for one that is never dropped (a
    // barrier, a request someone waits on).
    using Cost = std::size_t (*)(const T&);

    explicit Channel(Cost cost, std::size_t budget = kChannelBytes) : cost_(cost), budget_(budget) {}

    // False when the message was dropped: the channel is closed, or it would pass the budget. A
    // message larger than the whole budget still gets into an empty channel.
    bool send(T message) {
        const std::size_t cost = cost_(message);
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            const std::size_t held = queued_bytes_ + in_hand_bytes_;
            if (cost > 0 && held > 0 && held + cost > budget_) {
                ++dropped_;
                return false;
            }
            queue_.push_back(Item{std::move(message), std::exchange(dropped_, 0)});
            queued_bytes_ += cost;
            // One someone waits on never waits out the writer's linger.
            wake = sleeping_ || cost == 0;
        }
        if (wake) ready_.notify_one();
        return true;
    }

    // Waits for at least one message and moves every waiting one into `out` (which must be empty).
    // What it hands out counts against the budget until the next receive, when the writer is done
    // with it. False when the channel is closed and drained.
    bool receive_all(std::deque<Item>& out) {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return closed_ || !queue_.empty(); };
        if (!ready_.wait_for(lock, kWriterLinger, ready)) {
            sleeping_ = true;
            ready_.wait(lock, ready);
            sleeping_ = false;
        }
        in_hand_bytes_ = 0;
        if (queue_.empty()) return false;
        hand_out(out);
        return true;
    }

    // Takes what is waiting without waiting; the same accounting as `receive_all`.
    void try_receive_all(std::deque<Item>& out) {
        std::lock_guard lock(mutex_);
        in_hand_bytes_ = 0;
        hand_out(out);
    }

    // Later sends fail; what was sent before can still be received.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Queued and in the writer's hands.
    std::size_t held_bytes() const {
        std::lock_guard lock(mutex_);
        return queued_bytes_ + in_hand_bytes_;
    }

    std::size_t budget() const { return budget_; }

    // The writer waits with no time limit, for the next send to wake it.
    bool writer_asleep() const {
        std::lock_guard lock(mutex_);
        return sleeping_;
    }

private:
    void hand_out(std::deque<Item>& out) {
        out.swap(queue_);
        in_hand_bytes_ = std::exchange(queued_bytes_, 0);
    }

    Cost cost_;
    std::size_t budget_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t in_hand_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
    bool sleeping_ = false;  // the writer waits with no time limit: a send must wake it
};

}  // namespace morvellan_server::logging
