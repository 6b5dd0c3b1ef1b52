// The receivers of one MCP server's notifications: made with its pool entry and handed to every
// client the entry starts, so they outlive restarts of the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "json/value.h"
#include "system/channel/channel.h"

namespace morvellan_server::provider::mcp::pool {

// What one receiver may hold of notifications it has not taken yet, by their text's size.
inline constexpr std::size_t kReceiverBytes = std::size_t{8} << 20;

// A receiver's channel, bounded by the text size of what it holds: a send past the bound closes
// it, drops what it held and calls the overflow action once, so a receiver that stops reading
// costs at most the bound.
class NotificationChannel {
public:
    explicit NotificationChannel(std::size_t limit = kReceiverBytes, std::function<void()> on_overflow = {})
        : limit_(limit), on_overflow_(std::move(on_overflow)) {}

    // False once the channel is closed or when this message would pass the bound (the message is
    // dropped). `bytes` is the message's text size; zero for what the bound does not cover.
    bool send(json::Value message, std::size_t bytes);
    bool receive(json::Value& out);
    bool receive_until(json::Value& out, std::chrono::steady_clock::time_point deadline);
    void try_receive_all(std::deque<json::Value>& out);
    // Later sends fail; what was sent before can still be received.
    void close() { channel_.close(); }
    // Closes and drops what waits.
    void discard();
    bool closed() const { return channel_.closed(); }
    bool overflowed() const { return overflowed_.load(); }

private:
    struct Held {
        json::Value message;
        std::size_t bytes = 0;
    };
    json::Value taken(Held held);

    const std::size_t limit_;
    const std::function<void()> on_overflow_;
    std::atomic<std::size_t> held_bytes_{0};
    std::atomic<bool> overflowed_{false};
    system::channel::Channel<Held> channel_;
};

struct NotificationSubscribers {
    NotificationSubscribers() = default;
    NotificationSubscribers(const NotificationSubscribers&) = delete;
    NotificationSubscribers& operator=(const NotificationSubscribers&) = delete;
    // Closes every receiver's channel: the server has left the pool.
    ~NotificationSubscribers();

    std::mutex lock;
    std::vector<std::shared_ptr<NotificationChannel>> senders;
};

// Adds a receiver; it stops getting messages once it closes its channel.
void subscribe(NotificationSubscribers& subscribers, std::shared_ptr<NotificationChannel> channel);

// Takes the receiver out at once, so what it held goes with its last holder.
void unsubscribe(NotificationSubscribers& subscribers, const std::shared_ptr<NotificationChannel>& channel);

// Offers a copy of the message (of `bytes` bytes of text) to each receiver in order and drops
// those whose channel is closed or full.
void notify_subscribers(NotificationSubscribers& subscribers, const json::Value& message, std::size_t bytes);

}  // namespace morvellan_server::provider::mcp::pool
