#include "provider/mcp/pool/subscribers.h"

#include <algorithm>
#include <utility>

namespace morvellan_server::provider::mcp::pool {

NotificationSubscribers::~NotificationSubscribers() {
    for (const std::shared_ptr<NotificationChannel>& channel : senders) channel->close();
}

void subscribe(NotificationSubscribers& subscribers, std::shared_ptr<NotificationChannel> channel) {
    std::lock_guard guard(subscribers.lock);
    subscribers.senders.push_back(std::move(channel));
}

void notify_subscribers(NotificationSubscribers& subscribers, const json::Value& message) {
    std::lock_guard guard(subscribers.lock);
    std::erase_if(subscribers.senders,
                  [&](const std::shared_ptr<NotificationChannel>& channel) { return !channel->send(message); });
}

}  // namespace morvellan_server::provider::mcp::pool
