// The Codex description of the dispatch table: the lines the turn code asks it for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folders.h"
#include "json/value.h"
#include "provider/codex/input.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/kinds.h"
#include "support/test_dir.h"

namespace morvellan_server::provider::codex::input {
namespace {

using turn::ApprovalDecision;
using turn::LiveTurn;
using types::AgentKind;

class CodexDescription : public ::testing::Test {
protected:
    void SetUp() override { turn::install_kinds(); }
    void TearDown() override {
        for (std::size_t i = 0; i < turn::kKindCount; ++i) turn::install(static_cast<AgentKind>(i), {});
    }
};

TEST_F(CodexDescription, InterruptGoalPauseAndApprovalAnswers) {
    EXPECT_EQ(turn::interrupt_line(AgentKind::Codex, {"T", "U"}), interrupt_turn("T", "U"));
    EXPECT_EQ(turn::interrupt_line(AgentKind::Codex, {"T", std::nullopt}), std::nullopt);
    EXPECT_EQ(turn::interrupt_line(AgentKind::Codex, {std::nullopt, "U"}), std::nullopt);
    EXPECT_TRUE(turn::traits(AgentKind::Codex)->interrupt_needs_ids);

    EXPECT_EQ(turn::pause_goal_line(AgentKind::Codex, {"T", std::nullopt}),
              R"({"id":11,"method":"thread/goal/set","params":{"status":"paused","threadId":"T"}})");
    EXPECT_EQ(turn::pause_goal_line(AgentKind::Codex, {std::nullopt, "U"}), std::nullopt);

    const types::Answers answers = {{"color", {"Red"}}};
    EXPECT_EQ(turn::approval_answer(AgentKind::Codex, *json::parse(R"({"id":0})"), ApprovalDecision::Allow, {}),
              R"({"id":0,"result":{"decision":"accept"}})");
    EXPECT_EQ(turn::approval_answer(AgentKind::Codex, *json::parse(R"({"id":"r"})"), ApprovalDecision::Deny, answers),
              R"({"id":"r","result":{"decision":"decline"}})");
    EXPECT_EQ(turn::approval_answer(AgentKind::Codex, *json::parse(R"({"id":4,"question":true})"),
                                    ApprovalDecision::Allow, answers),
              R"({"id":4,"result":{"answers":{"color":{"answers":["Red"]}}}})");
    EXPECT_EQ(turn::approval_answer(AgentKind::Codex, *json::parse(R"({"id":4,"question":true})"),
                                    ApprovalDecision::Deny, answers),
              R"({"id":4,"result":{"answers":{}}})");
}

TEST_F(CodexDescription, SteeringNeedsBothIdsAndTakesNoSkill) {
    turn::SteerRequest steer;
    steer.text = "$review more";
    steer.attachments = {{types::AttachmentKind::Image, "/p/i.png", "i.png"}};
    EXPECT_EQ(turn::send_input(AgentKind::Codex, steer), std::nullopt);
    steer.agent_thread_id = "T";
    EXPECT_EQ(turn::send_input(AgentKind::Codex, steer), std::nullopt) << "no turn id yet";
    steer.agent_turn_id = "U";
    EXPECT_EQ(turn::send_input(AgentKind::Codex, steer),
              steer_turn("T", "U", turn::text_with_attachments("$review more", steer.attachments), steer.attachments));
}

TEST_F(CodexDescription, OpeningLinesAndArgumentsInTheirOrder) {
    // The agent files go under the cache folder; the folders are set once per process.
    if (!set_folders(Folders::create(morvellan_test::test_dir() / "config", morvellan_test::test_dir() / "data",
                                     morvellan_test::test_dir() / "cache")) &&
        folders().cache.empty())
        GTEST_SKIP() << "this process read its folders before they could be set";
    turn::LaunchInput input;
    input.cwd = "/p";
    input.session_id = "T";
    EXPECT_EQ(turn::first_input(AgentKind::Codex, input), start_session(input));

    agents::CustomAgent reviewer;
    reviewer.name = "reviewer";
    reviewer.instructions = "Review.";
    input.agents = {reviewer};
    input.compact_window = 200000;
    auto args = turn::launch_args(AgentKind::Codex, input);
    ASSERT_TRUE(args) << args.error();
    ASSERT_EQ(args->size(), 11u);
    EXPECT_EQ(std::vector<std::string>(args->begin(), args->begin() + 5),
              (std::vector<std::string>{"app-server", "-c", "tools.update_plan.enabled=true", "-c",
                                        "features.default_mode_request_user_input=true"}));
    std::vector<std::string> tail = app_server_args(input);
    for (auto& arg : config_override_args(input)) tail.push_back(arg);
    EXPECT_EQ(std::vector<std::string>(args->begin() + 5, args->end()), tail);
    EXPECT_EQ(tail.at(1), "agents.reviewer.description=\"reviewer\"");
    EXPECT_EQ(tail.back(), "model_auto_compact_token_limit=200000");
}

}  // namespace
}  // namespace morvellan_server::provider::codex::input
