#include "provider/mcp/pool/subscribers.h"

#include <algorithm>
#include <utility>

namespace morvellan_server::provider::mcp::pool {

bool NotificationChannel::send(json::Value message, std::size_t bytes) {
    if (held_bytes_.fetch_add(bytes) + bytes > limit_) {
        held_bytes_.fetch_sub(bytes);
        if (!overflowed_.exchange(true)) {
            discard();
            if (on_overflow_) on_overflow_();
        }
        return false;
    }
    if (channel_.send({std::move(message), bytes})) return true;
    held_bytes_.fetch_sub(bytes);
    return false;
}

json::Value NotificationChannel::taken(Held held) {
    held_bytes_.fetch_sub(held.bytes);
    return std::move(held.message);
}

bool NotificationChannel::receive(json::Value& out) {
    Held held;
    if (!channel_.receive(held)) return false;
    out = taken(std::move(held));
    return true;
}

bool NotificationChannel::receive_until(json::Value& out, std::chrono::steady_clock::time_point deadline) {
    Held held;
    if (!channel_.receive_until(held, deadline)) return false;
    out = taken(std::move(held));
    return true;
}

void NotificationChannel::try_receive_all(std::deque<json::Value>& out) {
    std::deque<Held> all;
    channel_.try_receive_all(all);
    for (Held& held : all) out.push_back(taken(std::move(held)));
}

void NotificationChannel::discard() {
    channel_.close();
    std::deque<Held> dropped;
    channel_.try_receive_all(dropped);
    for (const Held& held : dropped) held_bytes_.fetch_sub(held.bytes);
}

NotificationSubscribers::~NotificationSubscribers() {
    for (const std::shared_ptr<NotificationChannel>& channel : senders) channel->close();
}

void subscribe(NotificationSubscribers& subscribers, std::shared_ptr<NotificationChannel> channel) {
    std::lock_guard guard(subscribers.lock);
    subscribers.senders.push_back(std::move(channel));
}

void unsubscribe(NotificationSubscribers& subscribers, const std::shared_ptr<NotificationChannel>& channel) {
    std::lock_guard guard(subscribers.lock);
    std::erase(subscribers.senders, channel);
}

void notify_subscribers(NotificationSubscribers& subscribers, const json::Value& message, std::size_t bytes) {
    std::lock_guard guard(subscribers.lock);
    std::erase_if(subscribers.senders,
                  [&](const std::shared_ptr<NotificationChannel>& channel) { return !channel->send(message, bytes); });
}

}  // namespace morvellan_server::provider::mcp::pool
