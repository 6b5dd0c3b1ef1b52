// The pinned Claude Code CLI working on a goal through whole turns against the model stand-in: the
// goal it sets shows in the chat, its transcript holds the goal's status, and clearing the goal
// reaches its session. Skipped when the CLI is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/goal/run.h"
#include "orchestration/goal/state.h"
#include "orchestration/goal/stop.h"
#include "orchestration/output/ingest/live_agent_fixture.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/scoped_env.h"

namespace morvellan_test {
namespace {

using ms::types::GoalStatus;

class GoalRealClaude : public RealClaudeTest {
protected:
    // The chat's turns have ended and its agent is idle or gone (a live goal closes its input).
    bool turns_done(const std::string& chat_id, std::size_t count) {
        return eventually(
            [&] {
                return events_of<out::TurnCompleted>(chat_id).size() >= count &&
                       (idle(chat_id) || server().turns.live_chats().empty());
            },
            std::chrono::seconds(120));
    }
    // The transcripts of the session that the CLI wrote under the test's home.
    static std::vector<std::filesystem::path> transcripts(const std::string& session) {
        std::vector<std::filesystem::path> found;
        const auto projects = std::filesystem::path(std::getenv("HOME")) / ".claude" / "projects";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(projects, error))
            if (std::filesystem::exists(entry.path() / (session + ".jsonl"))) found.push_back(entry.path());
        return found;
    }
};

TEST_F(GoalRealClaude, AGoalSetInClaudeShowsAndItsClearReachesTheSession) {
    ScopedEnv no_config_variable("CLAUDE_CONFIG_DIR", std::nullopt);
    add_chat_in("c", Kind::Claude, ms::types::AccessMode::Supervised);
    MV_ASSERT_OK(start("c", "/goal Ship the release"));
    ASSERT_TRUE(turns_done("c", 1)) << ::testing::PrintToString(shown("c"));
    const std::vector<std::string> goals = goals_shown("c");
    ASSERT_FALSE(goals.empty()) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(goals.front(), "Ship the release active");
    const std::optional<std::string> session = stored("c").sessionId;
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(transcripts(*session).size(), 1u);
    // Its transcript holds the goal, not met.
    EXPECT_EQ(ms::orchestration::goal::run::claude_goal_status(*session, "Ship the release"), GoalStatus::Paused);

    // The person clears the goal through the real messages layer: "/goal clear" reaches the session.
    set_send_as_person(nullptr);
    const std::optional<ms::types::Goal> goal = stored("c").goal;
    ASSERT_TRUE(goal.has_value());
    const std::size_t before = goals_shown("c").size();
    MV_ASSERT_OK(server().clear_goal("c"));
    EXPECT_FALSE(stored("c").goal.has_value());
    EXPECT_EQ(server().store->get_app_state("dismissed-goal:c"),
              std::optional<std::string>(ms::orchestration::goal::state::goal_signature(*goal)));
    ASSERT_TRUE(turns_done("c", 2)) << ::testing::PrintToString(shown("c"));
    const auto chat = stored("c");
    EXPECT_FALSE(chat.goal.has_value());
    EXPECT_EQ(chat.messages.back().text.find("Goal cleared: Ship the release"), 0u) << chat.messages.back().text;
    for (std::size_t i = before; i < goals_shown("c").size(); ++i) EXPECT_EQ(goals_shown("c")[i], "none");
    // The CLI noted the clear as met in the same transcript.
    EXPECT_EQ(ms::orchestration::goal::run::claude_goal_status(*session, "Ship the release"), GoalStatus::Complete);
    retire("c");
}

TEST_F(GoalRealClaude, AGoalTheCheckFindsMetEndsCompleteByItsOwnVerdict) {
    ScopedEnv no_config_variable("CLAUDE_CONFIG_DIR", std::nullopt);
    add_chat_in("c", Kind::Claude, ms::types::AccessMode::Supervised);
    MV_ASSERT_OK(start("c", "/goal Ship the release MET"));
    ASSERT_TRUE(turns_done("c", 1)) << ::testing::PrintToString(shown("c"));
    const std::vector<std::string> goals = goals_shown("c");
    ASSERT_FALSE(goals.empty()) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(goals.back(), "Ship the release MET complete") << ::testing::PrintToString(goals);
    // Claude's verdict decided, not the held row: nothing is held and no clear is sent.
    EXPECT_EQ(server().store->get_app_state("held-goal:c").value_or(""), "");
    EXPECT_EQ(sent(), std::vector<std::string>{});
    retire("c");
}

}  // namespace
}  // namespace morvellan_test
