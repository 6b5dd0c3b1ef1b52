// The usage cache on injected clocks and readers: when a reading happens, what a failure keeps,
// the back-off, and reports from agent output.
#include "usage/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::usage::cache {
namespace {

using types::AgentKind;
using types::UsageSnapshot;
using types::UsageWindow;
using namespace std::chrono_literals;

constexpr std::uint64_t kWall = 1'767'225'600'000;

// Named as the suite; the cache type is cache::UsageCache here.
class UsageCache : public ::testing::Test {
protected:
    UsageSnapshot get(AgentKind kind, bool refresh) {
        return usage_for_kind(lock_, cache_, kind, refresh, clocks_, reader_);
    }
    void pass(std::chrono::seconds s) {
        monotonic_ += s.count();
        wall_ += static_cast<std::uint64_t>(s.count()) * 1000;
    }
    // A reading that gives the next result of `results_`, counted.
    ReadKind reader_ = [this](UsageSnapshot empty) -> Reading {
        ++readings_;
        if (results_.empty()) {
            empty.windows = {{.label = "Session (5h)", .usedPercent = static_cast<double>(readings_)}};
            empty.updatedAt = wall_.load();
            return empty;
        }
        Reading next = results_.front();
        results_.erase(results_.begin());
        if (auto* s = std::get_if<UsageSnapshot>(&next)) s->kind = empty.kind;
        return next;
    };

    system::RankedMutex lock_;
    cache::UsageCache cache_;
    std::atomic<std::int64_t> monotonic_{10'000};
    std::atomic<std::uint64_t> wall_{kWall};
    Clocks clocks_{
        .monotonic = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonic_.load())); },
        .wall_ms = [this] { return wall_.load(); }};
    std::vector<Reading> results_;
    int readings_ = 0;
};

TEST_F(UsageCache, WithoutRefreshTheCachedSnapshotOfAnyAgeIsServed) {
    const UsageSnapshot first = get(AgentKind::Codex, false);
    EXPECT_EQ(readings_, 1);
    pass(100'000s);
    EXPECT_EQ(get(AgentKind::Codex, false), first);
    EXPECT_EQ(get(AgentKind::Codex, false).updatedAt, kWall);
    EXPECT_EQ(readings_, 1);
}

TEST_F(UsageCache, RefreshNeedsSixtySecondsOfAge) {
    get(AgentKind::Codex, true);
    pass(59s);
    EXPECT_EQ(get(AgentKind::Codex, true).windows[0].usedPercent, 1);
    pass(1s);
    EXPECT_EQ(get(AgentKind::Codex, true).windows[0].usedPercent, 2);
    EXPECT_EQ(readings_, 2);
    // The age is whole seconds, truncated: 59.9 s is 59.
    monotonic_ += 59;
    EXPECT_EQ(get(AgentKind::Codex, true).windows[0].usedPercent, 2);
}

TEST_F(UsageCache, AgentReportsHoldRefreshesForThreeHundredSeconds) {
    const std::vector<UsageWindow> reported = {{.label = "Weekly", .usedPercent = 33, .resetsAt = 5}};
    record_windows(lock_, cache_, AgentKind::Claude, reported, clocks_);
    pass(299s);
    EXPECT_EQ(get(AgentKind::Claude, true).windows, reported);
    EXPECT_EQ(readings_, 0);
    pass(1s);
    EXPECT_EQ(get(AgentKind::Claude, true).windows[0].label, "Session (5h)");
    EXPECT_EQ(readings_, 1);
}

TEST_F(UsageCache, RateLimitedFailuresBackOffForAtLeastSixtySeconds) {
    const struct {
        std::optional<std::chrono::seconds> retry_after;
        std::chrono::seconds held;
    } cases[] = {{0s, 60s}, {30s, 60s}, {600s, 600s}, {std::chrono::seconds(INT64_MAX), kLongestBackoff}};
    for (const auto& c : cases) {
        cache_.clear();
        readings_ = 0;
        results_ = {UsageFailure{.message = "slow down", .retry_after = c.retry_after}};
        const UsageSnapshot failed = get(AgentKind::Claude, true);
        EXPECT_EQ(failed.error, "slow down");
        EXPECT_EQ(failed.retryAt, wall_ + static_cast<std::uint64_t>(c.held.count()) * 1000) << c.held.count();
        pass(c.held - 1s);
        EXPECT_EQ(get(AgentKind::Claude, true), failed);
        EXPECT_EQ(readings_, 1);
        pass(1s);
        const UsageSnapshot after = get(AgentKind::Claude, true);
        EXPECT_EQ(readings_, 2);
        EXPECT_EQ(after.error, std::nullopt);
        EXPECT_EQ(after.retryAt, std::nullopt);
    }
}

TEST_F(UsageCache, AFailureWithoutRetryAfterClearsTheRetryTime) {
    results_ = {UsageFailure{.message = "limited", .retry_after = 60s}, UsageFailure{.message = "offline"}};
    EXPECT_TRUE(get(AgentKind::Claude, true).retryAt);
    pass(60s);
    const UsageSnapshot later = get(AgentKind::Claude, true);
    EXPECT_EQ(later.error, "offline");
    EXPECT_EQ(later.retryAt, std::nullopt);
    EXPECT_EQ(later, (UsageSnapshot{.kind = AgentKind::Claude, .error = "offline"}));
}

TEST_F(UsageCache, AFailureKeepsTheLastWindowsPlanAndTime) {
    results_ = {
        UsageSnapshot{.plan = "pro",
                      .windows = {{.label = "Session (5h)", .usedPercent = 40}, {.label = "Weekly", .usedPercent = 10}},
                      .updatedAt = 7},
        UsageFailure{.message = "No usage reported yet — send a Codex message first"}};
    const UsageSnapshot good = get(AgentKind::Codex, true);
    pass(60s);
    UsageSnapshot expected = good;
    expected.error = "No usage reported yet — send a Codex message first";
    EXPECT_EQ(get(AgentKind::Codex, true), expected);
    // A snapshot without windows carries nothing over: kind and error only.
    cache_.clear();
    results_ = {UsageSnapshot{.plan = "pro", .updatedAt = 7}, UsageFailure{.message = "down"}};
    get(AgentKind::Codex, true);
    pass(60s);
    EXPECT_EQ(get(AgentKind::Codex, true), (UsageSnapshot{.kind = AgentKind::Codex, .error = "down"}));
}

TEST_F(UsageCache, FixedSnapshotsForKindsWithoutLimitsAreCached) {
    const std::pair<AgentKind, std::string> cases[] = {
        {AgentKind::OpenCode,
         R"({"kind":"opencode","plan":null,"windows":[],"error":"OpenCode has no plan limits to show","updatedAt":null,"retryAt":null})"},
        {AgentKind::Api,
         R"({"kind":"api","plan":null,"windows":[],"error":"API providers bill per token and have no plan limits to show","updatedAt":null,"retryAt":null})"},
    };
    for (const auto& [kind, json] : cases) {
        EXPECT_EQ(usage_for_kind(lock_, cache_, kind, false, clocks_).write_json(), json);
        ASSERT_TRUE(cache_.contains(kind));
        cache_.at(kind).snapshot.plan = "changed";
        pass(60s);
        EXPECT_EQ(usage_for_kind(lock_, cache_, kind, true, clocks_).write_json(), json);
    }
}

TEST_F(UsageCache, AReportDuringAReadingWinsAndTheReadingIsDropped) {
    const std::vector<UsageWindow> reported = {{.label = "Session (5h)", .usedPercent = 99}};
    reader_ = [&](UsageSnapshot empty) -> Reading {
        pass(1s);  // the report comes after the reading began
        record_windows(lock_, cache_, AgentKind::Claude, reported, clocks_);
        empty.windows = {{.label = "fetched", .usedPercent = 1}};
        return empty;
    };
    const UsageSnapshot got = get(AgentKind::Claude, true);
    EXPECT_EQ(got.windows, reported);
    EXPECT_TRUE(cache_.at(AgentKind::Claude).from_agent_output);
    EXPECT_EQ(cache_.at(AgentKind::Claude).snapshot, got);
}

TEST_F(UsageCache, TwoReadingsAtOnceBothRunOutsideTheLockAndTheLastStoredWins) {
    std::mutex gate;
    std::condition_variable changed;
    int inside = 0;
    reader_ = [&](UsageSnapshot empty) -> Reading {
        std::unique_lock hold(gate);
        const int mine = ++inside;
        changed.notify_all();
        // Both readers are inside at once, which a lock held across the reading would forbid.
        EXPECT_TRUE(changed.wait_for(hold, 60s, [&] { return inside == 2; }));
        empty.windows = {{.label = "reader", .usedPercent = static_cast<double>(mine)}};
        return empty;
    };
    UsageSnapshot a, b;
    std::thread first([&] { a = get(AgentKind::Codex, true); });
    std::thread second([&] { b = get(AgentKind::Codex, true); });
    first.join();
    second.join();
    EXPECT_EQ(inside, 2);
    const double stored = cache_.at(AgentKind::Codex).snapshot.windows.at(0).usedPercent;
    EXPECT_TRUE(stored == a.windows.at(0).usedPercent || stored == b.windows.at(0).usedPercent);
    EXPECT_NE(a.windows.at(0).usedPercent, b.windows.at(0).usedPercent);
}

TEST(RateLimits, MergeKeepsOrderReplacesInPlaceAppendsNew) {
    system::RankedMutex lock;
    cache::UsageCache cache;
    CacheEntry old;
    old.snapshot.kind = AgentKind::Claude;
    old.snapshot.plan = "max";
    old.snapshot.error = "was down";
    old.snapshot.retryAt = 99;
    old.snapshot.windows = {{.label = "B", .usedPercent = 1}, {.label = "C", .usedPercent = 2}};
    old.backoff_until = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    cache[AgentKind::Claude] = old;
    cache[AgentKind::Codex] = old;
    const Clocks clocks{.monotonic = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(5)); },
                        .wall_ms = [] { return kWall; }};

    record_windows(lock, cache, AgentKind::Claude,
                   {{.label = "A", .usedPercent = 3}, {.label = "B", .usedPercent = 4, .resetsAt = 7}}, clocks);
    const auto& entry = cache.at(AgentKind::Claude);
    EXPECT_EQ(entry.snapshot.windows, (std::vector<UsageWindow>{{.label = "B", .usedPercent = 4, .resetsAt = 7},
                                                                {.label = "C", .usedPercent = 2},
                                                                {.label = "A", .usedPercent = 3}}));
    EXPECT_EQ(entry.snapshot.plan, "max");
    EXPECT_EQ(entry.snapshot.error, std::nullopt);
    EXPECT_EQ(entry.snapshot.retryAt, 99u);
    EXPECT_EQ(entry.backoff_until, old.backoff_until);
    EXPECT_TRUE(entry.from_agent_output);
    EXPECT_EQ(entry.snapshot.updatedAt, kWall);
    EXPECT_EQ(entry.cached_at, clocks.monotonic());
    EXPECT_EQ(cache.at(AgentKind::Codex).snapshot, old.snapshot);

    // A kind seen first in a report starts with the plan of the Claude credentials.
    const auto config = morvellan_test::test_dir() / "claude";
    std::filesystem::create_directories(config);
    std::ofstream(config / ".credentials.json") << R"({"claudeAiOauth":{"subscriptionType":"team"}})";
    morvellan_test::ScopedEnv env("CLAUDE_CONFIG_DIR", config.string());
    record_windows(lock, cache, AgentKind::Antigravity, {{.label = "W", .usedPercent = 5}}, clocks);
    const auto& fresh = cache.at(AgentKind::Antigravity);
    EXPECT_EQ(fresh.snapshot.kind, AgentKind::Antigravity);
    EXPECT_EQ(fresh.snapshot.plan, "team");
    EXPECT_EQ(fresh.snapshot.retryAt, std::nullopt);
    EXPECT_EQ(fresh.backoff_until, std::nullopt);
    EXPECT_EQ(fresh.snapshot.windows.size(), 1u);
}

}  // namespace
}  // namespace morvellan_server::usage::cache
