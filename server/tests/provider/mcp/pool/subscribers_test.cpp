// A receiver's bound: what it holds counts until taken, a send past the bound closes the channel
// once and drops what it held, and the subscribers let go of a full or left receiver.
#include "provider/mcp/pool/subscribers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace morvellan_server::provider::mcp::pool {
namespace {

TEST(NotificationChannel, HoldsAtMostItsBoundUntilTaken) {
    int overflows = 0;
    NotificationChannel channel(10, [&] { ++overflows; });
    EXPECT_TRUE(channel.send(1, 4));
    EXPECT_TRUE(channel.send(2, 6));
    json::Value got;
    ASSERT_TRUE(channel.receive(got));
    EXPECT_EQ(got, 1);
    // What was taken no longer counts; what is not covered never does.
    EXPECT_TRUE(channel.send(3, 4));
    EXPECT_TRUE(channel.send(4, 0));
    EXPECT_FALSE(channel.overflowed());
    EXPECT_FALSE(channel.send(5, 1));
    EXPECT_TRUE(channel.overflowed());
    EXPECT_TRUE(channel.closed());
    EXPECT_FALSE(channel.send(6, 0));
    EXPECT_FALSE(channel.send(7, 100));
    EXPECT_EQ(overflows, 1);
    // What it held went with the overflow.
    std::deque<json::Value> left;
    channel.try_receive_all(left);
    EXPECT_TRUE(left.empty());
}

TEST(NotificationChannel, ManySendersPassTheBoundOnce) {
    std::atomic<int> overflows = 0;
    auto subscribers = std::make_shared<NotificationSubscribers>();
    auto full = std::make_shared<NotificationChannel>(1000, [&] { ++overflows; });
    auto drained = std::make_shared<NotificationChannel>();
    subscribe(*subscribers, full);
    subscribe(*subscribers, drained);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            for (int j = 0; j < 500; ++j) notify_subscribers(*subscribers, "note", 10);
        });
    std::size_t received = 0;
    while (received < 2000) {
        json::Value one;
        ASSERT_TRUE(drained->receive(one));
        ++received;
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(overflows, 1);
    EXPECT_TRUE(full->overflowed());
    EXPECT_FALSE(drained->overflowed());
    std::lock_guard guard(subscribers->lock);
    EXPECT_EQ(subscribers->senders, std::vector<std::shared_ptr<NotificationChannel>>{drained});
}

TEST(NotificationChannel, UnsubscribingLetsGoAtOnce) {
    NotificationSubscribers subscribers;
    auto one = std::make_shared<NotificationChannel>();
    auto other = std::make_shared<NotificationChannel>();
    subscribe(subscribers, one);
    subscribe(subscribers, other);
    unsubscribe(subscribers, one);
    std::lock_guard guard(subscribers.lock);
    EXPECT_EQ(subscribers.senders, std::vector<std::shared_ptr<NotificationChannel>>{other});
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::pool
