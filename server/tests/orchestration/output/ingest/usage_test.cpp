#include "orchestration/output/ingest/usage.h"

#include <gtest/gtest.h>

#include <mutex>

namespace morvellan_server::orchestration::output::ingest {
namespace {

using provider::parsed::Usage;

Usage report(std::string key, std::uint64_t n, std::uint64_t context, bool main = true) {
    return {.key = std::move(key),
            .input = n,
            .cacheRead = n * 10,
            .cacheWrite = n * 100,
            .output = n * 1000,
            .context = context,
            .main = main};
}

TEST(Usage, OneKeyAcrossTwoRepliesStaysWithTheFirst) {
    UsageEntries entries;
    EXPECT_EQ(upsert_entry(entries, report("k", 1, 50), "r1"), "r1");
    EXPECT_EQ(upsert_entry(entries, report("k", 2, 60, false), "r2"), "r1");
    ASSERT_EQ(entries.entries().size(), 1u);
    EXPECT_TRUE(entries.entries()[0].has_context);  // the first report's flag stays
    EXPECT_EQ(entries.reply_usage("r1"), (types::TokenUsage{2, 20, 200, 2000, 60}));
    EXPECT_EQ(entries.reply_usage("r2"), types::TokenUsage{});
}

TEST(Usage, SumsOverKeysContextFromTheLastMainReport) {
    UsageEntries entries;
    upsert_entry(entries, report("a", 1, 10), "r");
    upsert_entry(entries, report("b", 2, 20), "r");
    upsert_entry(entries, report("sub", 4, 999, false), "r");
    upsert_entry(entries, report("other", 8, 80), "q");
    EXPECT_EQ(entries.reply_usage("r"), (types::TokenUsage{7, 70, 700, 7000, 20}));
    // A later report of an earlier main key changes its numbers, not which entry is last.
    upsert_entry(entries, report("a", 3, 30), "r");
    EXPECT_EQ(entries.reply_usage("r"), (types::TokenUsage{9, 90, 900, 9000, 20}));
    upsert_entry(entries, report("b", 1, 5), "q");
    EXPECT_EQ(entries.reply_usage("r"), (types::TokenUsage{8, 80, 800, 8000, 5}));
    UsageEntries subagent_only;
    upsert_entry(subagent_only, report("s", 1, 10, false), "r");
    EXPECT_EQ(subagent_only.reply_usage("r").context, 0u);
}

TEST(RateLimits, MergeKeepsOrderReplacesInPlaceAppendsNew) {
    system::RankedMutex lock;
    usage::cache::UsageCache cache;
    usage::cache::CacheEntry old;
    old.snapshot.kind = types::AgentKind::Claude;
    old.snapshot.plan = "max";
    old.snapshot.error = "was down";
    old.snapshot.retryAt = 99;
    old.snapshot.windows = {{.label = "B", .usedPercent = 1}, {.label = "C", .usedPercent = 2}};
    old.not_before = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    cache[types::AgentKind::Claude] = old;
    cache[types::AgentKind::Codex] = old;

    store_rate_limits(lock, cache, types::AgentKind::Claude,
                      {{.label = "A", .usedPercent = 3}, {.label = "B", .usedPercent = 4, .resetsAt = 7}});
    const auto& entry = cache.at(types::AgentKind::Claude);
    EXPECT_EQ(entry.snapshot.windows, (std::vector<types::UsageWindow>{{.label = "B", .usedPercent = 4, .resetsAt = 7},
                                                                       {.label = "C", .usedPercent = 2},
                                                                       {.label = "A", .usedPercent = 3}}));
    EXPECT_EQ(entry.snapshot.plan, "max");
    EXPECT_EQ(entry.snapshot.error, std::nullopt);
    EXPECT_EQ(entry.snapshot.retryAt, 99u);
    EXPECT_EQ(entry.not_before, old.not_before);
    EXPECT_TRUE(entry.from_agent);
    EXPECT_GT(entry.snapshot.updatedAt.value_or(0), 0u);
    EXPECT_EQ(cache.at(types::AgentKind::Codex).snapshot, old.snapshot);

    store_rate_limits(lock, cache, types::AgentKind::Antigravity, {{.label = "W", .usedPercent = 5}});
    const auto& fresh = cache.at(types::AgentKind::Antigravity);
    EXPECT_EQ(fresh.snapshot.kind, types::AgentKind::Antigravity);
    EXPECT_EQ(fresh.snapshot.plan, std::nullopt);
    EXPECT_EQ(fresh.snapshot.retryAt, std::nullopt);
    EXPECT_EQ(fresh.not_before, std::nullopt);
    EXPECT_EQ(fresh.snapshot.windows.size(), 1u);
}

}  // namespace
}  // namespace morvellan_server::orchestration::output::ingest
