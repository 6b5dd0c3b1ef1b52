// The pinned Claude Code CLI starting a subagent against the model stand-in: its task tool call
// opens a chat of its own, linked to the parent chat and the call. Skipped when the CLI is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orchestration/output/ingest/live_agent_fixture.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "threads/ops.h"

namespace morvellan_test {
namespace {

class SubagentsRealClaude : public RealClaudeTest {};

TEST_F(SubagentsRealClaude, ATaskCallOpensAChildChatWithItsTitlePromptAndParent) {
    ScopedEnv no_config_variable("CLAUDE_CONFIG_DIR", std::nullopt);
    add_chat_in("c", Kind::Claude, ms::types::AccessMode::Supervised);
    MV_ASSERT_OK(start(
        "c",
        R"(TOOL: Task {"description":"Find the bug","prompt":"Look in parse.cpp","subagent_type":"general-purpose"})"));
    ASSERT_TRUE(eventually(
        [&] {
            return !events_of<out::TurnCompleted>("c").empty() && (idle("c") || server().turns.live_chats().empty());
        },
        std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    std::vector<ms::types::Thread> children;
    for (const auto& chat : server().store->snapshot_threads())
        if (chat.parent) children.push_back(chat);
    ASSERT_EQ(children.size(), 1u) << ::testing::PrintToString(shown("c"));
    const auto& child = children[0];
    EXPECT_EQ(child.title, "Find the bug");
    EXPECT_EQ(child.parent->threadId, "c");
    EXPECT_EQ(events_of<out::ThreadCreated>(child.id).size(), 1u);
    ASSERT_GE(child.messages.size(), 2u);
    EXPECT_EQ(child.messages[0].text, "Look in parse.cpp");
    // The call on the parent's reply names its child.
    bool linked = false;
    for (const auto& message : stored("c").messages)
        for (const auto& tool : message.tools)
            if (tool.id == child.parent->toolId) linked = tool.childThreadId == child.id;
    EXPECT_TRUE(linked);
    ASSERT_TRUE(retire("c"));
}

TEST_F(SubagentsRealClaude, DeletingARunningSubagentsChatStopsItAndNothingNamesItAfter) {
    ScopedEnv no_config_variable("CLAUDE_CONFIG_DIR", std::nullopt);
    add_chat_in("c", Kind::Claude, ms::types::AccessMode::Supervised);
    // The subagent's own request says HOLD (escaped here, so the parent's is answered): the stand-in
    // never answers it, and the subagent runs until it is stopped.
    MV_ASSERT_OK(
        start("c", R"(TOOL: Task {"description":"Wait","prompt":"\u0048OLD","subagent_type":"general-purpose"})"));
    ASSERT_GE(model_.wait_held(1, std::chrono::seconds(120)), 1u) << ::testing::PrintToString(shown("c"));
    std::string child;
    for (const auto& chat : server().store->snapshot_threads())
        if (chat.parent) child = chat.id;
    ASSERT_FALSE(child.empty());

    ms::threads::ops::delete_thread(server(), child);
    const std::size_t named = events(child).size();
    // Claude itself reports the subagent ended, while its parent's agent still runs.
    ASSERT_TRUE(
        eventually([&] { return !events_of<out::BackgroundTaskEnded>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(eventually(
        [&] {
            return !events_of<out::TurnCompleted>("c").empty() && (idle("c") || server().turns.live_chats().empty());
        },
        std::chrono::seconds(120)));
    EXPECT_FALSE(server().store->find_thread(child));
    ASSERT_TRUE(retire("c"));
    EXPECT_EQ(events(child).size(), named) << ::testing::PrintToString(shown(child));
}

}  // namespace
}  // namespace morvellan_test
