#include "logging/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "logging/writer.h"

namespace morvellan_server::logging {
namespace {

using Strings = Channel<std::string>;

// A message's cost is its length; the empty text is the one that is never dropped.
std::size_t length(const std::string& s) { return s.size(); }

std::uint64_t total_dropped(const std::deque<Strings::Item>& items) {
    std::uint64_t n = 0;
    for (const auto& item : items) n += item.dropped_before;
    return n;
}

TEST(LogChannel, HoldsAtMostItsBudgetAndCountsWhatItDrops) {
    Strings channel(length);
    EXPECT_EQ(channel.budget(), 8u * 1024 * 1024);
    const std::string kib(1024, 'x');
    std::size_t accepted = 0;
    while (channel.send(kib)) ++accepted;
    EXPECT_EQ(accepted, 8u * 1024);
    EXPECT_EQ(channel.held_bytes(), channel.budget());
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(channel.send("y"));
    // A barrier gets in however full the channel is, and carries the count of the five dropped
    // (the loop's last and the four).
    EXPECT_TRUE(channel.send(""));

    std::deque<Strings::Item> batch;
    ASSERT_TRUE(channel.receive_all(batch));
    ASSERT_EQ(batch.size(), accepted + 1);
    EXPECT_EQ(total_dropped(batch), 5u);
    EXPECT_EQ(batch.back().dropped_before, 5u);
    // The writer's batch still counts until it asks for more.
    EXPECT_FALSE(channel.send("z"));
    batch.clear();
    channel.try_receive_all(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(channel.held_bytes(), 0u);
    EXPECT_TRUE(channel.send("after"));
    channel.try_receive_all(batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.front().message, "after");
    EXPECT_EQ(batch.front().dropped_before, 1u);
}

TEST(LogChannel, AMessageLargerThanTheBudgetGetsOnlyIntoAnEmptyChannel) {
    Strings channel(length, 100);
    const std::string big(150, 'b');
    EXPECT_TRUE(channel.send(big));
    EXPECT_FALSE(channel.send("a"));
    std::deque<Strings::Item> batch;
    channel.try_receive_all(batch);
    batch.clear();
    channel.try_receive_all(batch);
    EXPECT_TRUE(channel.send("a"));
    EXPECT_FALSE(channel.send(big));
}

TEST(LogChannel, ClosedRefusesAndDrains) {
    Strings channel(length);
    EXPECT_TRUE(channel.send("kept"));
    channel.close();
    EXPECT_FALSE(channel.send("late"));
    std::deque<Strings::Item> batch;
    ASSERT_TRUE(channel.receive_all(batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.front().message, "kept");
    EXPECT_EQ(batch.front().dropped_before, 0u);
    batch.clear();
    EXPECT_FALSE(channel.receive_all(batch));
}

// Two producers against a writer that runs: every message is written, in each producer's order,
// or counted in a warning line written before the next one.
TEST(LogWriter, TwoProducersLoseNothingUncounted) {
    using Message = std::variant<std::string, Barrier>;
    Channel<Message> channel(
        [](const Message& m) -> std::size_t {
            const auto* s = std::get_if<std::string>(&m);
            return s ? s->size() : 0;
        },
        4096);
    std::vector<std::string> written;
    std::thread writer([&] {
        run_writer(
            channel, [&](Message& m) { written.push_back(std::get<std::string>(m)); }, [] {},
            [&](std::uint64_t n, Message&) {
                written.push_back("dropped " + std::to_string(n));
                return true;
            });
    });
    constexpr int kEach = 50'000;
    std::vector<std::thread> producers;
    for (char p : {'a', 'b'}) {
        producers.emplace_back([&channel, p] {
            for (int i = 0; i < kEach; ++i) channel.send(std::string(1, p) + std::to_string(i) + std::string(50, '.'));
        });
    }
    for (auto& t : producers) t.join();
    wait_for_writer(channel);
    channel.send(std::string("last"));
    channel.close();
    writer.join();

    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "last");
    std::uint64_t kept = 0;
    std::uint64_t reported = 0;
    int next[2] = {0, 0};
    bool after_warning = false;
    for (const std::string& line : written) {
        if (line.starts_with("dropped ")) {
            EXPECT_FALSE(after_warning) << "two warnings in a row";
            reported += std::stoull(line.substr(8));
            after_warning = true;
            continue;
        }
        after_warning = false;
        if (line == "last") continue;
        const int who = line[0] - 'a';
        const int index = std::stoi(line.substr(1));
        EXPECT_GE(index, next[who]) << line;
        next[who] = index + 1;
        ++kept;
    }
    EXPECT_EQ(kept + reported, 2u * kEach);
}

// Senders wake only a writer that has gone to sleep; one that sleeps must still get each message.
TEST(LogWriter, AWriterThatHasGoneToSleepIsWokenByTheNextMessage) {
    using Message = std::variant<std::string, Barrier>;
    Channel<Message> channel([](const Message& m) -> std::size_t {
        const auto* s = std::get_if<std::string>(&m);
        return s ? s->size() : 0;
    });
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> written;
    std::thread writer([&] {
        run_writer(
            channel,
            [&](Message& m) {
                std::lock_guard guard(lock);
                written.push_back(std::get<std::string>(m));
                changed.notify_all();
            },
            [] {}, [](std::uint64_t, Message&) { return true; });
    });
    bool slept_each_time = true;
    bool each_written_awake = true;
    for (const char* text : {"first", "second"}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!channel.writer_asleep() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        slept_each_time = slept_each_time && channel.writer_asleep();
        channel.send(std::string(text));
        std::unique_lock guard(lock);
        each_written_awake = changed.wait_for(guard, std::chrono::seconds(30), [&] {
            return !written.empty() && written.back() == text;
        }) && each_written_awake;
    }
    channel.close();
    writer.join();
    EXPECT_TRUE(slept_each_time);
    EXPECT_TRUE(each_written_awake) << "a message waited for the channel's close";
    EXPECT_EQ(written, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace morvellan_server::logging
