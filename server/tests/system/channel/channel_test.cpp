#include "system/channel/channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace morvellan_server::system::channel {
namespace {

TEST(Channel, SendersKeepTheirOrderAndTheReceiverGetsEveryMessage) {
    Channel<std::pair<int, int>> channel;
    constexpr int kSenders = 4, kEach = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(channel.send({s, i}));
        });
    }
    std::vector<int> next(kSenders, 0);
    for (int got = 0; got < kSenders * kEach; ++got) {
        std::pair<int, int> m;
        ASSERT_TRUE(channel.receive(m));
        ASSERT_EQ(m.second, next[m.first]) << "sender " << m.first << " out of order";
        ++next[m.first];
    }
    for (auto& t : senders) t.join();
}

TEST(Channel, ClosingRefusesLaterSendsButKeepsWhatWasSent) {
    Channel<std::string> channel;
    ASSERT_TRUE(channel.send("a"));
    ASSERT_TRUE(channel.send("b"));
    channel.close();
    EXPECT_TRUE(channel.closed());
    EXPECT_FALSE(channel.send("c"));
    std::deque<std::string> all;
    ASSERT_TRUE(channel.receive_all(all));
    EXPECT_EQ(all, (std::deque<std::string>{"a", "b"}));
    std::string m;
    EXPECT_FALSE(channel.receive(m));
}

TEST(Channel, CloseWakesAWaitingReceiver) {
    Channel<int> channel;
    std::thread receiver([&] {
        int m = 0;
        EXPECT_FALSE(channel.receive(m));
    });
    channel.close();
    receiver.join();
}

}  // namespace
}  // namespace morvellan_server::system::channel
