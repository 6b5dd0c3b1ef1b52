#include "provider/turn/dispatch.h"

#include <gtest/gtest.h>

namespace morvellan_server::provider::turn {
namespace {

TEST(Dispatch, EmptyEntriesAnswerNone) {
    const LaunchInput setup;
    auto command = program(types::AgentKind::Codex);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error(), "Codex is not installed");
    EXPECT_EQ(program(types::AgentKind::OpenCode).error(), "OpenCode CLI is not installed");
    EXPECT_TRUE(launch_args(types::AgentKind::Codex, setup)->empty());
    EXPECT_TRUE(launch_env(types::AgentKind::Codex, setup)->empty());
    EXPECT_TRUE(first_input(types::AgentKind::Codex, setup).empty());
    EXPECT_EQ(send_input(types::AgentKind::Codex, {}), std::nullopt);
    EXPECT_TRUE(parse_line(types::AgentKind::Codex, json::Value::object(), {}, "r").empty());
    EXPECT_EQ(interrupt_line(types::AgentKind::Codex, {}), std::nullopt);
    EXPECT_EQ(pause_goal_line(types::AgentKind::Codex, {}), std::nullopt);
    EXPECT_EQ(compact_window_line(types::AgentKind::Codex, {}, 1000), std::nullopt);
    EXPECT_EQ(approval_answer(types::AgentKind::Codex, json::Value(), ApprovalDecision::Allow, {}), std::nullopt);
    EXPECT_EQ(redact_line(types::AgentKind::Codex, "x"), std::nullopt);
}

TEST(Dispatch, AnInstalledEntryAnswersForItsKindOnly) {
    KindEntry entry;
    entry.launch_args = [](const LaunchInput& input) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"--chat", input.chat_id};
    };
    entry.parse_line = [](const json::Value&, const ParseContext& context, std::string_view reply) {
        return std::vector<parsed::ParsedEvent>{
            parsed::SessionId{std::string(context.chat_id) + "/" + std::string(reply)}};
    };
    install(types::AgentKind::Antigravity, entry);
    LaunchInput setup;
    setup.chat_id = "c1";
    EXPECT_EQ(*launch_args(types::AgentKind::Antigravity, setup), (std::vector<std::string>{"--chat", "c1"}));
    EXPECT_TRUE(launch_args(types::AgentKind::Api, setup)->empty());
    const auto events = parse_line(types::AgentKind::Antigravity, json::Value::object(), {.chat_id = "c1"}, "r1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<parsed::SessionId>(events[0]).id, "c1/r1");
    install(types::AgentKind::Antigravity, {});
}

TEST(Dispatch, RedactMembers) {
    struct Case {
        std::string line;
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {R"({"b":1,"apiKey":"sk-1","headers":[{"name":"x","value":"v"}]})",
         R"({"b":1,"apiKey":"[redacted]","headers":[{"name":"x","value":"[redacted]"}]})"},
        {R"({"plain":true})", std::nullopt},
        {"not json apiKey", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_members(c.line, {"apiKey", "value"}), c.shown) << c.line;
}

}  // namespace
}  // namespace morvellan_server::provider::turn
