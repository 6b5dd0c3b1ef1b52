#include "provider/turn/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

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
    EXPECT_TRUE(parse_answered_line(types::AgentKind::Codex, json::Value::object(), {}, "r").empty());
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
    const auto events =
        parse_answered_line(types::AgentKind::Antigravity, json::Value::object(), {.chat_id = "c1"}, "r1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<parsed::SessionId>(events[0].event).id, "c1/r1");
    install(types::AgentKind::Antigravity, {});
}

TEST(Dispatch, AStandInWithoutTraitsFollowsItsKindsOwnAndOneWithTraitsItsOwn) {
    EXPECT_TRUE(traits(types::AgentKind::Codex)->whole_messages);
    KindEntry plain;
    plain.more_args = [](const LaunchInput&, const settings::Settings&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"--more"};
    };
    plain.launch_args = [](const LaunchInput&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"--base"};
    };
    install(types::AgentKind::Codex, plain);
    EXPECT_TRUE(traits(types::AgentKind::Codex)->whole_messages);
    EXPECT_TRUE(entry(types::AgentKind::Codex).traits->interrupt_needs_ids);
    EXPECT_EQ(*launch_args(types::AgentKind::Codex, {}), (std::vector<std::string>{"--base"}));
    EXPECT_EQ(*more_args(types::AgentKind::Codex, {}, {}), (std::vector<std::string>{"--more"}));
    plain.more_args = [](const LaunchInput&, const settings::Settings&) -> Result<std::vector<std::string>> {
        return fail("too long");
    };
    install(types::AgentKind::Codex, plain);
    EXPECT_EQ(more_args(types::AgentKind::Codex, {}, {}).error(), "too long");

    KindEntry own;
    own.traits = KindTraits{.finishes_idle = true, .goal_stop_text = "halt the goal"};
    install(types::AgentKind::Codex, own);
    const auto installed = traits(types::AgentKind::Codex);
    EXPECT_FALSE(installed->whole_messages);
    EXPECT_TRUE(installed->finishes_idle);
    EXPECT_EQ(installed->goal_stop_text, "halt the goal");
    EXPECT_TRUE(traits(types::AgentKind::Claude)->finishes_idle) << "another kind keeps its own";
    EXPECT_FALSE(traits(types::AgentKind::Api)->finishes_idle);
    install(types::AgentKind::Codex, {});
    EXPECT_TRUE(traits(types::AgentKind::Codex)->whole_messages);
    EXPECT_TRUE(installed->finishes_idle) << "a copy taken before stays whole";
}

TEST(Dispatch, WithoutARuleOfItsOwnOnlyFullAccessAllowsANamedRequest) {
    using types::AccessMode;
    const auto kind = types::AgentKind::Codex;
    EXPECT_EQ(auto_allow(kind, AccessMode::FullAccess, types::PermissionKind::Command), AutoAllow::Allow);
    EXPECT_EQ(auto_allow(kind, AccessMode::FullAccess, std::nullopt), AutoAllow::Ask);
    EXPECT_EQ(auto_allow(kind, AccessMode::Auto, types::PermissionKind::Folder), AutoAllow::Ask);
    EXPECT_EQ(error_hint(kind, "not logged in"), "not logged in");
}

// Every kind's own rule, through a stand-in parser: one answer per event, the one auto_allow gives
// for an approval request without questions, Ask for a request with questions and for the rest.
TEST(Dispatch, AParsedLineCarriesTheKindsAnswerForEachEvent) {
    using types::AccessMode;
    using types::PermissionKind;
    std::vector<std::optional<PermissionKind>> whats = {std::nullopt};
    for (auto what : {PermissionKind::Edit, PermissionKind::Command, PermissionKind::Folder, PermissionKind::Web,
                      PermissionKind::Mcp, PermissionKind::Screen})
        whats.push_back(what);
    for (std::size_t slot = 0; slot < kKindCount; ++slot) {
        const auto kind = static_cast<types::AgentKind>(slot);
        for (auto mode :
             {AccessMode::Supervised, AccessMode::AutoAcceptEdits, AccessMode::Auto, AccessMode::FullAccess})
            for (const auto& what : whats) {
                KindEntry stand_in;
                stand_in.parse_line = [what](const json::Value&, const ParseContext&, std::string_view) {
                    parsed::ApprovalRequest plain{.title = "t"};
                    if (what) plain.target = parsed::Target{.kind = *what, .items = {"a"}};
                    auto asked = plain;
                    asked.questions.push_back({});
                    return std::vector<parsed::ParsedEvent>{plain, parsed::SessionId{"s"}, asked};
                };
                install(kind, stand_in);
                const auto answered = parse_answered_line(kind, json::Value::object(), {.access_mode = mode}, "r");
                ASSERT_EQ(answered.size(), 3u);
                const std::string at = std::to_string(slot) + "/" + std::to_string(static_cast<int>(mode));
                EXPECT_EQ(answered[0].access, auto_allow(kind, mode, what)) << at;
                EXPECT_TRUE(std::holds_alternative<parsed::ApprovalRequest>(answered[0].event)) << at;
                EXPECT_EQ(answered[1].access, AutoAllow::Ask) << at;
                EXPECT_EQ(answered[1].event, parsed::ParsedEvent(parsed::SessionId{"s"})) << at;
                EXPECT_EQ(answered[2].access, AutoAllow::Ask) << at;
            }
        install(kind, {});
        EXPECT_TRUE(parse_answered_line(kind, json::Value::object(), {}, "r").empty());
    }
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
