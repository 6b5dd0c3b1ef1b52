// The usage cache of a real Server: Codex's windows after a real turn of the pinned CLI against
// the Responses stand-in with rate-limit headers, the fixed texts, and a stand-in Claude agent's
// own report holding back readings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/output/ingest/codex_agent_fixture.h"
#include "provider/claude/parse/stream.h"
#include "support/scoped_env.h"
#include "system/time.h"
#include "usage/cache.h"

namespace morvellan_test {
namespace {

namespace fs = std::filesystem;
namespace usage = ms::usage;

// The time stamp of the last rollout line that reports rate limits, in milliseconds.
std::optional<std::uint64_t> reported_at(const fs::path& sessions) {
    std::optional<std::uint64_t> at;
    for (const auto& entry : fs::recursive_directory_iterator(sessions)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        for (std::string text; std::getline(in, text);) {
            if (text.find("\"rate_limits\"") == std::string::npos) continue;
            auto line = ms::json::parse(text);
            if (!line || !(*line)["payload"]["rate_limits"]["primary"].is_object()) continue;
            at = ms::system::time::parse_timestamp_ms((*line)["timestamp"].get<std::string>());
        }
    }
    return at;
}

// What a usage reading of the test's Server answers.
ms::types::UsageSnapshot usage_of(ms::Server& server, ms::types::AgentKind kind, bool refresh,
                                  const usage::Clocks& clocks = usage::system_clocks(),
                                  const usage::cache::ReadKind& read = usage::cache::read_kind) {
    return usage::cache::usage_for_kind(server.usage.lock, server.usage.value, kind, refresh, clocks, read);
}

using UsageCacheEndToEnd = CodexAgentTest;

TEST_F(UsageCacheEndToEnd, CodexGivesTheWindowsItsRealTurnReported) {
    const std::uint64_t now_s = ms::system::time::now_ms() / 1000;
    model_.set_answer_headers({{"x-codex-primary-used-percent", "40"},
                               {"x-codex-primary-window-minutes", "300"},
                               {"x-codex-primary-reset-at", std::to_string(now_s + 3600)},
                               {"x-codex-secondary-used-percent", "10"},
                               {"x-codex-secondary-window-minutes", "10080"},
                               {"x-codex-secondary-reset-at", std::to_string(now_s + 86'400)}});
    ScopedEnv codex_home("CODEX_HOME", home_.string());

    // Before any turn there is nothing to read.
    EXPECT_EQ(usage_of(server(), Kind::Codex, false).error, "No usage reported yet — send a Codex message first");
    add_kind_chat("c", Kind::Codex);
    MV_ASSERT_OK(start("c", "say hello"));
    ASSERT_TRUE(wait_recorded([&] { return !events_of<out::TurnCompleted>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(settled());

    const auto at = reported_at(home_ / "sessions");
    ASSERT_TRUE(at) << "the rollout holds no rate-limit report";
    // A refresh within 60 s of the failed reading serves it; one a minute later reads the files.
    EXPECT_TRUE(usage_of(server(), Kind::Codex, true).error);
    const usage::Clocks later{.monotonic = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(61); },
                              .wall_ms = [] { return ms::system::time::now_ms(); }};
    const auto snapshot = usage_of(server(), Kind::Codex, true, later);
    EXPECT_EQ(snapshot.error, std::nullopt);
    EXPECT_EQ(snapshot.windows, (std::vector<ms::types::UsageWindow>{
                                    {.label = "Session (5h)", .usedPercent = 40, .resetsAt = (now_s + 3600) * 1000},
                                    {.label = "Weekly", .usedPercent = 10, .resetsAt = (now_s + 86'400) * 1000}}));
    EXPECT_EQ(snapshot.updatedAt, at);
    EXPECT_EQ(snapshot.plan, std::nullopt);  // no plan type without an account
    // What the usage command hands the window, as it stays cached.
    EXPECT_EQ(usage_of(server(), Kind::Codex, false).write_json(), snapshot.write_json());
}

using UsageCacheServer = LiveAgentTest;

TEST_F(UsageCacheServer, KindsWithoutLimitsGiveTheirTexts) {
    EXPECT_EQ(usage_of(server(), Kind::OpenCode, true).error, "OpenCode has no plan limits to show");
    EXPECT_EQ(
        usage_of(server(), Kind::Api, true).write_json(),
        R"({"kind":"api","plan":null,"windows":[],"error":"API providers bill per token and have no plan limits to show","updatedAt":null,"retryAt":null})");
}

TEST_F(UsageCacheServer, AClaudeAgentsReportShowsAndHoldsReadingsBack) {
    // The Claude kind reads rate-limit lines with the real Claude parser, the rest as the test form.
    auto layer = test_layer();
    layer.parse_line = [](const ms::json::Value& value, const ms::provider::turn::ParseContext& context,
                          std::string_view reply_id) {
        if (value.contains("rate_limit_info"))
            return ms::provider::claude::parse::parse_line(value, context.project_folder, reply_id);
        return parse_test_line(value, reply_id);
    };
    ms::provider::turn::install(Kind::Claude, layer);
    const ms::json::Value report = {{"type", "rate_limit_event"},
                                    {"rate_limit_info",
                                     {{"unifiedWindows",
                                       {{"five_hour", {{"utilization", 0.42}, {"resetsAt", 1767243600}}},
                                        {"seven_day", {{"utilization", 0.1}}}}}}}};
    add_chat("c");
    add_scripts({{"out " + report.dump(), text_line("done"), "exit 0"}});
    MV_ASSERT_OK(start("c", "hi"));
    ASSERT_TRUE(settled());

    int readings = 0;
    const usage::cache::ReadKind counted = [&](ms::types::UsageSnapshot empty) -> usage::Reading {
        ++readings;
        return empty;
    };
    const auto after = [](std::chrono::seconds s) {
        return usage::Clocks{.monotonic = [s] { return std::chrono::steady_clock::now() + s; },
                             .wall_ms = [] { return ms::system::time::now_ms(); }};
    };
    const auto shown_now = usage_of(server(), Kind::Claude, true, after(std::chrono::seconds(200)), counted);
    EXPECT_EQ(shown_now.windows, (std::vector<ms::types::UsageWindow>{
                                     {.label = "Session (5h)", .usedPercent = 42, .resetsAt = 1767243600000},
                                     {.label = "Weekly", .usedPercent = 10}}));
    EXPECT_EQ(shown_now.error, std::nullopt);
    EXPECT_TRUE(shown_now.updatedAt);
    EXPECT_EQ(readings, 0);
    usage_of(server(), Kind::Claude, true, after(std::chrono::seconds(301)), counted);
    EXPECT_EQ(readings, 1);
}

}  // namespace
}  // namespace morvellan_test
