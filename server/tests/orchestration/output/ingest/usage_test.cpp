#include "orchestration/output/ingest/usage.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvellan_server::orchestration::output::ingest
