#include "system/host/command_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/count.h"

namespace morvellan_server::system::host {
namespace {

using namespace std::chrono_literals;

TEST(MergePathLists, LoginEntriesFirstWithoutEmptiesOrExactRepeats) {
    struct Case {
        std::optional<std::string_view> login;
        std::optional<std::string_view> own;
        std::string merged;
    };
    const std::vector<Case> cases = {
        {"/login/bin:/usr/bin", "/usr/bin:/opt/bin", "/login/bin:/usr/bin:/opt/bin"},
        {std::nullopt, "::/usr/bin::/bin:", "/usr/bin:/bin"},
        // Repeats are found by exact text: case and a trailing slash make another entry.
        {"/Tools:/tools", "/tools/:/Tools", "/Tools:/tools:/tools/"},
        {"/a:/a", std::nullopt, "/a"},
        {std::nullopt, std::nullopt, ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(merge_path_lists(c.login, c.own), c.merged)
            << c.login.value_or("(none)") << " + " << c.own.value_or("(none)");
    }
}

TEST(PathCache, IsReusedWhileAtMostTwoWholeSecondsHavePassed) {
    PathCache cache;
    int computed = 0;
    const auto compute = [&]() -> std::optional<std::string> { return "value " + std::to_string(++computed); };
    const auto start = PathCache::Clock::time_point() + 100s;
    EXPECT_EQ(cache.get(start, compute), "value 1");
    EXPECT_EQ(cache.get(start + 1s, compute), "value 1");
    EXPECT_EQ(cache.get(start + 2999ms, compute), "value 1");
    EXPECT_EQ(cache.get(start + 3s, compute), "value 2");
    EXPECT_EQ(computed, 2);
}

TEST(PathCache, ANoneResultIsCachedToo) {
    PathCache cache;
    int computed = 0;
    const auto compute = [&]() -> std::optional<std::string> {
        ++computed;
        return std::nullopt;
    };
    const auto start = PathCache::Clock::time_point() + 100s;
    EXPECT_EQ(cache.get(start, compute), std::nullopt);
    EXPECT_EQ(cache.get(start + 1s, compute), std::nullopt);
    EXPECT_EQ(computed, 1);
}

TEST(PathCache, ConcurrentCallersShareOneComputation) {
    constexpr int kCallers = 16;
    PathCache cache;
    std::atomic<int> computed{0};
    morvellan_test::Count calling;
    // The computation lasts until every caller has come to the cache.
    const auto compute = [&]() -> std::optional<std::string> {
        ++computed;
        (void)calling.wait_for(kCallers);
        return "shared";
    };
    const auto now = PathCache::Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&] {
            calling.raise();
            EXPECT_EQ(cache.get(now, compute), "shared");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(computed.load(), 1);
}

TEST(CommandPath, HoldsEveryEntryOfTheProcessPathOnce) {
    const auto path = command_path();
    ASSERT_TRUE(path);
    const std::string separated = ":" + *path + ":";
    std::string_view own = std::getenv("PATH");
    while (!own.empty()) {
        const std::string entry(own.substr(0, own.find(':')));
        own.remove_prefix(std::min(own.size(), entry.size() + 1));
        if (entry.empty()) continue;
        const std::size_t at = separated.find(":" + entry + ":");
        EXPECT_NE(at, std::string::npos) << entry;
        EXPECT_EQ(separated.find(":" + entry + ":", at + 1), std::string::npos) << entry;
    }
}

}  // namespace
}  // namespace morvellan_server::system::host
