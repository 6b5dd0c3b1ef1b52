// The pinned Codex CLI as a chat's agent, through the dispatch, the process layer and the output
// reader, against the Responses stand-in: the Codex description as it is, only its program given
// a private home. Skipped when the CLI is missing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "orchestration/output/ingest/codex_agent_fixture.h"
#include "support/peers.h"

namespace morvellan_test {
namespace {

namespace fs = std::filesystem;

using CodexRealReader = CodexAgentTest;

TEST_F(CodexRealReader, ATextTurnStoresTheThreadAndTheAnswer) {
    add_kind_chat("c", Kind::Codex);
    MV_ASSERT_OK(start("c", "say hello"));
    ASSERT_TRUE(wait_recorded([&] { return !events_of<out::TurnCompleted>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(settled());
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Complete) << done[0].error.value_or("");
    const auto chat = stored("c");
    ASSERT_TRUE(chat.sessionId);
    EXPECT_EQ(chat.sessionId->size(), 36u) << *chat.sessionId;
    EXPECT_EQ(chat.messages.back().text, "Hello from the stand-in.");
    const auto usage = events_of<out::UsageReported>("c");
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage.back().usage.input, 70u);
    EXPECT_EQ(usage.back().usage.cacheRead, 30u);
}

// A spawned agent: its card in the reply; the child's own turn (its text, its end) on the same
// output under its thread is not the chat's.
TEST_F(CodexRealReader, ASpawnedAgentsOwnTurnIsScreenedOut) {
    add_kind_chat("c", Kind::Codex);
    MV_ASSERT_OK(start("c", "SPAWN: Say hi from the child."));
    ASSERT_TRUE(wait_recorded([&] { return !events_of<out::TurnCompleted>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(settled());
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Complete) << done[0].error.value_or("");
    const auto started = events_of<out::ToolStarted>("c");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started[0].tool.name, "Agent");
    EXPECT_EQ(started[0].tool.summary, "Say hi from the child.");
    // A child that ends before the parent's next request has its end notice answered as one more
    // step of the same turn: one "Done." or two, never the child's text.
    const auto chat = stored("c");
    const std::string& reply = chat.messages.back().text;
    EXPECT_TRUE(reply == "Done." || reply == "Done.\n\nDone.") << reply;
    for (const auto& delta : events_of<out::TextDelta>("c"))
        EXPECT_EQ(delta.text.find("Hello from the stand-in."), std::string::npos) << delta.text;
    // No background task for a call without a subagent record.
    EXPECT_TRUE(events_of<out::BackgroundTaskStarted>("c").empty());
}

// With an MCP server, Codex spends about two seconds closing it after it reports the turn's end:
// the reply completes at the report, while the app-server still runs, and the chat's next turn
// starts once the old process is gone.
TEST_F(CodexRealReader, TheReplyCompletesAtTheReportWhileTheAppServerCloses) {
    MV_REQUIRE_PEER(everything, "mcp-server-everything");
    write_file(home_ / "config.toml", model_.codex_config("gpt-5.1-codex-mini", kKeyVar) +
                                          "[mcp_servers.everything]\ncommand = \"" + everything.string() + "\"\n");
    add_kind_chat("c", Kind::Codex);
    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::vector<std::pair<std::string, Clock::time_point>> seen;
    std::atomic<int> alive_at_end{-1};
    on_event_ = [&](const out::AgentEventPayload& payload) {
        if (payload.threadId != "c") return;
        if (std::holds_alternative<out::TurnCompleted>(payload.event) && alive_at_end.load() == -1) {
            int alive = 0;
            with_entry("c", [&](runner::AgentSession& agent) { alive = agent.exited->load() ? 0 : 1; });
            alive_at_end.store(alive);
        }
        std::lock_guard guard(lock);
        seen.emplace_back(std::string(out::type_of(payload.event)), Clock::now());
    };
    MV_ASSERT_OK(start("c", "say hello"));
    ASSERT_TRUE(wait_recorded([&] { return !events_of<out::TurnCompleted>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    pid_t old_pid = 0;
    with_entry("c", [&](runner::AgentSession& agent) { old_pid = static_cast<pid_t>(agent.pid); });
    EXPECT_EQ(alive_at_end.load(), 1) << "the turn completed only once the app-server was gone";

    Clock::time_point gone_at{};
    std::atomic<bool> old_gone{false};
    hold_start_ = [&] {
        gone_at = Clock::now();
        old_gone.store(process_ended(old_pid));
    };
    MV_ASSERT_OK(start("c", "say hello again"));
    hold_start_ = nullptr;
    EXPECT_TRUE(old_gone.load()) << "the next turn started beside the closing app-server";
    ASSERT_TRUE(
        wait_recorded([&] { return events_of<out::TurnCompleted>("c").size() == 2; }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(settled());
    on_event_ = nullptr;
    for (const auto& done : events_of<out::TurnCompleted>("c"))
        EXPECT_EQ(done.status, ms::types::MessageStatus::Complete) << done.error.value_or("");

    std::lock_guard guard(lock);
    std::size_t last_text = seen.size();
    std::size_t completed = seen.size();
    for (std::size_t i = 0; i < seen.size() && completed == seen.size(); ++i) {
        if (seen[i].first == "textDelta") last_text = i;
        if (seen[i].first == "turnCompleted") completed = i;
    }
    ASSERT_LT(last_text, completed);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::printf(
        "codex turn end: last textDelta to turnCompleted %lld ms, turnCompleted to the old process gone %lld ms\n",
        static_cast<long long>(duration_cast<milliseconds>(seen[completed].second - seen[last_text].second).count()),
        old_pid != 0 && gone_at != Clock::time_point{}
            ? static_cast<long long>(duration_cast<milliseconds>(gone_at - seen[completed].second).count())
            : -1LL);
}

TEST_F(CodexRealReader, AFailingServiceEndsTheTurnWithOneError) {
    add_kind_chat("c", Kind::Codex);
    MV_ASSERT_OK(start("c", "FAIL"));
    ASSERT_TRUE(wait_recorded([&] { return !events_of<out::TurnCompleted>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(settled());
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Error);
    ASSERT_TRUE(done[0].error);
    EXPECT_NE(done[0].error->find("high demand"), std::string::npos) << *done[0].error;
    EXPECT_TRUE(events_of<out::TextDelta>("c").empty());
}

}  // namespace
}  // namespace morvellan_test
