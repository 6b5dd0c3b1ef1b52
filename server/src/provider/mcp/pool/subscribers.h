// The receivers of one MCP server's notifications: made with its pool entry and handed to every
// client the entry starts, so they outlive restarts of the server.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "json/value.h"
#include "system/channel/channel.h"

namespace morvellan_server::provider::mcp::pool {

using NotificationChannel = system::channel::Channel<json::Value>;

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

// Offers a copy of the message to each receiver in order and drops those whose channel is closed.
void notify_subscribers(NotificationSubscribers& subscribers, const json::Value& message);

}  // namespace morvellan_server::provider::mcp::pool
