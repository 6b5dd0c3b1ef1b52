#include "orchestration/turn/process/input_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvellan_server::orchestration::turn::process {
namespace {

InputMessage message(std::string id, std::string text = "") { return {std::move(id), std::move(text), {}, {}}; }

// A queue holding a, b (first), a (second), c.
void fill(MessageQueue& queue) {
    const std::pair<const char*, const char*> held[] = {{"a", "1"}, {"b", ""}, {"a", "2"}, {"c", ""}};
    for (const auto& [id, text] : held) queue.push_back(message(id, text));
}

std::vector<std::string> texts(MessageQueue& queue) {
    std::vector<std::string> out;
    for (const auto& m : queue.copy()) out.push_back(m.id + m.text);
    return out;
}

TEST(MessageQueue, TakesOutTheFirstOrTheLastWithAnId) {
    MessageQueue queue(system::LockRank::Steering);
    fill(queue);
    EXPECT_TRUE(queue.remove("a"));
    EXPECT_EQ(texts(queue), (std::vector<std::string>{"b", "a2", "c"}));
    queue.push_back(message("b", "3"));
    queue.remove_last("b");
    EXPECT_EQ(texts(queue), (std::vector<std::string>{"b", "a2", "c"}));
    EXPECT_FALSE(queue.remove("x"));
    queue.remove_last("x");
    EXPECT_TRUE(queue.update("a", "new", {}, {}));
    EXPECT_FALSE(queue.update("x", "new", {}, {}));
    EXPECT_EQ(texts(queue), (std::vector<std::string>{"b", "anew", "c"}));
    EXPECT_TRUE(queue.contains("c"));
    EXPECT_FALSE(queue.contains("x"));
}

TEST(MessageQueue, SendOutPutsARefusedMessageBackInItsPlace) {
    struct Case {
        const char* name;
        const char* id;
        bool taken;
        bool want;
        std::vector<std::string> left;
    } cases[] = {
        {"taken", "b", true, true, {"a1", "a2", "c"}},
        {"refused", "b", false, false, {"a1", "b", "a2", "c"}},
        {"the first of two", "a", true, true, {"b", "a2", "c"}},
        {"absent", "x", true, false, {"a1", "b", "a2", "c"}},
    };
    for (const auto& c : cases) {
        MessageQueue queue(system::LockRank::Queued);
        fill(queue);
        std::vector<std::string> sent;
        EXPECT_EQ(queue.send_out(c.id,
                                 [&](const InputMessage& m) {
                                     sent.push_back(m.id + m.text);
                                     return c.taken;
                                 }),
                  c.want)
            << c.name;
        EXPECT_EQ(sent.size(), std::string(c.id) == "x" ? 0u : 1u) << c.name;
        EXPECT_EQ(texts(queue), c.left) << c.name;
    }
}

TEST(MessageQueue, PushIfEmptyRunsItsStepOnlyWhenItAdds) {
    MessageQueue queue(system::LockRank::Queued);
    int steps = 0;
    EXPECT_TRUE(queue.push_if_empty(message("a"), [&] { ++steps; }));
    EXPECT_FALSE(queue.push_if_empty(message("b"), [&] { ++steps; }));
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(texts(queue), std::vector<std::string>{"a"});
}

TEST(MessageQueue, TakesFromTheFront) {
    MessageQueue queue(system::LockRank::Steering);
    EXPECT_FALSE(queue.take_front());
    queue.pop_front();
    EXPECT_FALSE(queue.clear());
    fill(queue);
    EXPECT_EQ(queue.take_front(), message("a", "1"));
    queue.pop_front();
    EXPECT_EQ(texts(queue), (std::vector<std::string>{"a2", "c"}));
    EXPECT_EQ(ids_of(queue.take_all()), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(queue.empty());
    fill(queue);
    EXPECT_TRUE(queue.clear());
    EXPECT_TRUE(queue.empty());
}

// Writers and takers at once: every message comes out once.
TEST(MessageQueue, ThreadsAtOnceLoseNoMessage) {
    MessageQueue queue(system::LockRank::Steering);
    constexpr int kWriters = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> taken(kWriters);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(w) + "-" + std::to_string(i);
                queue.push_back(message(id));
                (void)queue.contains(id);
                if (i % 3 == 0) (void)queue.send_out(id, [](const InputMessage&) { return false; });
                if (auto m = queue.take_front()) taken[w].push_back(m->id);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> all = ids_of(queue.take_all());
    for (const auto& list : taken) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), std::size_t{kWriters * kEach});
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::process
