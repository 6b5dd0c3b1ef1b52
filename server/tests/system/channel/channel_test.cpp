#include "system/channel/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace morvellan_server::system::channel {
namespace {

using std::chrono::microseconds;

// Each case runs on a channel whose receiver sleeps at once and on one that watches first.
const microseconds kSpins[] = {microseconds{0}, kReceiverSpin};

TEST(Channel, SendersKeepTheirOrderAndTheReceiverGetsEveryMessage) {
    for (const microseconds spin : kSpins) {
        SCOPED_TRACE(spin.count());
        Channel<std::pair<int, int>> channel(spin);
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
}

TEST(Channel, ClosingRefusesLaterSendsButKeepsWhatWasSent) {
    for (const microseconds spin : kSpins) {
        SCOPED_TRACE(spin.count());
        Channel<std::string> channel(spin);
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
}

TEST(Channel, CloseWakesAWaitingReceiver) {
    for (const microseconds spin : kSpins) {
        SCOPED_TRACE(spin.count());
        Channel<int> channel(spin);
        std::thread receiver([&] {
            int m = 0;
            EXPECT_FALSE(channel.receive(m));
        });
        channel.close();
        receiver.join();
    }
}

// A deadline that passes while the receiver watches still ends the wait, and a message sent
// during the watch or after it is the next one received.
TEST(Channel, AWatchingReceiverKeepsItsDeadlineAndMissesNoSend) {
    Channel<int> channel(kReceiverSpin);
    int m = 0;
    EXPECT_FALSE(channel.receive_until(m, std::chrono::steady_clock::now()));
    EXPECT_FALSE(channel.receive_until(m, std::chrono::steady_clock::now() + microseconds{5}));
    for (const microseconds delay : {microseconds{0}, microseconds{10}, microseconds{2000}}) {
        std::thread sender([&] {
            std::this_thread::sleep_for(delay);
            ASSERT_TRUE(channel.send(static_cast<int>(delay.count())));
        });
        ASSERT_TRUE(channel.receive_until(m, std::chrono::steady_clock::now() + std::chrono::seconds(10)));
        EXPECT_EQ(m, delay.count());
        sender.join();
    }
}

}  // namespace
}  // namespace morvellan_server::system::channel
