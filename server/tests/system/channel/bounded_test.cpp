#include "system/channel/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morvellan_server::system::channel {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 60s;

auto deadline() { return std::chrono::steady_clock::now() + kHangGuard; }

TEST(Channel, BoundedKeepsOrderAndNeverHoldsMoreThanItsCapacity) {
    BoundedChannel<int> channel(4);
    constexpr int kCount = 20'000;
    std::atomic<std::size_t> most{0};
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(channel.send(i));
            std::size_t now = channel.size(), seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        }
        channel.close();
    });
    int expected = 0, got = 0;
    while (channel.receive_until(got, deadline()) == Received::Message) {
        ASSERT_EQ(got, expected);
        ++expected;
    }
    sender.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_LE(most.load(), 4u);
}

TEST(Channel, BoundedCloseWakesASenderWaitingOnAFullChannel) {
    BoundedChannel<std::string> channel(1);
    ASSERT_TRUE(channel.send("first"));
    std::atomic<bool> waiting{false};
    bool sent = true;
    std::thread sender([&] {
        waiting = true;
        sent = channel.send("second");  // full: waits until the close
    });
    while (!waiting) std::this_thread::yield();
    channel.close();
    sender.join();
    EXPECT_FALSE(sent);
    std::string out;
    ASSERT_EQ(channel.receive(out), Received::Message);
    EXPECT_EQ(out, "first");
    EXPECT_EQ(channel.receive(out), Received::Closed);
}

TEST(Channel, BoundedReceiveTellsATimeOutFromAClose) {
    BoundedChannel<int> channel(2);
    int out = 0;
    EXPECT_EQ(channel.receive_until(out, std::chrono::steady_clock::now()), Received::TimedOut);
    ASSERT_TRUE(channel.send(7));
    channel.close();
    EXPECT_FALSE(channel.send(8));
    ASSERT_EQ(channel.receive_until(out, deadline()), Received::Message);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(channel.receive_until(out, deadline()), Received::Closed);
}

TEST(Channel, BoundedManySendersBlockedAtOnceAllEndOnClose) {
    BoundedChannel<int> channel(1);
    ASSERT_TRUE(channel.send(0));
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i)
        senders.emplace_back([&, i] {
            if (!channel.send(i + 1)) ++refused;
        });
    // Take one so that one waiting sender gets in, then close on the rest.
    int out = 0;
    ASSERT_EQ(channel.receive_until(out, deadline()), Received::Message);
    channel.close();
    for (auto& t : senders) t.join();
    int left = 0;
    while (channel.receive(out) == Received::Message) ++left;
    EXPECT_EQ(refused.load() + left, 8);
    EXPECT_LE(left, 1);
}

}  // namespace
}  // namespace morvellan_server::system::channel
