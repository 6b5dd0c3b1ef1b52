#include "agents/chat/roles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/chat/chat_fixture.h"
#include "agents/chat/role_block.h"
#include "support/log_capture.h"

namespace morvellan_server::agents::chat {
namespace {

using morvellan_test::custom_agent;

class AgentRolesRoles : public morvellan_test::ChatAgentsTest {};

std::string block(std::string_view name, std::string_view label, std::string_view instructions) {
    return "<agent name=\"" + std::string(name) + "\">\n" + std::string(label) + ", act as the " + std::string(name) +
           " agent and follow these instructions:\n\n" + std::string(instructions) + "\n</agent>";
}

const std::string kRoleEvent = R"({"type":"roleChanged","role":"reviewer"})";

TEST(AgentRolesBlock, TheBlocksExactText) {
    EXPECT_EQ(agent_block(custom_agent("reviewer", "\n  Check the tests.\t\n"), kForThisMessage),
              "<agent name=\"reviewer\">\nFor this message, act as the reviewer agent and follow these "
              "instructions:\n\nCheck the tests.\n</agent>");
    // Empty or blank instructions leave the three line feeds before the closing tag.
    for (const std::string blank : {"", " \n\t\u3000"})
        EXPECT_EQ(agent_block(custom_agent("a", blank), kInThisChat),
                  "<agent name=\"a\">\nIn this chat, act as the a agent and follow these instructions:\n\n\n</agent>");
    EXPECT_EQ(kEndOfRole.size(), 103u);
    EXPECT_EQ(kEndOfRole,
              "<agent>\nThe custom agent role given earlier in this chat no longer applies; go on as yourself.\n"
              "</agent>");
}

// Each row: the chat's role and pending mark, the agents, the text and whether a new session
// starts; then the text handed on, the role and mark stored after the remembering step, and the
// events. The same message is sent through role_prompt_for_turn and remember_chat_agent, as send
// and the turn start do.
TEST_F(AgentRolesRoles, EdgesAndStates) {
    const auto reviewer = custom_agent("reviewer", "Review it.");
    const auto primary_reviewer = custom_agent("reviewer", "Review it.", true);
    const auto writer = custom_agent("writer", "Write it.", true);
    const auto a = custom_agent("a", "Be a.", true);
    const auto b = custom_agent("b", "Be b.", true);
    struct Row {
        std::string name;
        std::optional<std::string> role;
        bool pending;
        std::vector<CustomAgent> agents;
        std::string text;
        bool new_session;
        std::string handed;
        std::optional<std::string> role_after;
        bool pending_after;
        std::vector<std::string> events;
    };
    const std::string review = "Please review this, &reviewer.";
    const std::string tagged = "see <agent name=\"reviewer\"> &reviewer";
    const std::vector<Row> rows = {
        {"a plain agent for one message",
         std::nullopt,
         false,
         {reviewer},
         review,
         false,
         review + "\n\n" + block("reviewer", kForThisMessage, "Review it."),
         std::nullopt,
         false,
         {}},
        {"a primary agent becomes the role",
         std::nullopt,
         false,
         {primary_reviewer},
         review,
         false,
         review + "\n\n" + block("reviewer", kFromNowOn, "Review it."),
         "reviewer",
         false,
         {kRoleEvent}},
        {"the role mentioned again: the block, no event",
         "reviewer",
         false,
         {primary_reviewer},
         review,
         false,
         review + "\n\n" + block("reviewer", kFromNowOn, "Review it."),
         "reviewer",
         false,
         {}},
        {"two primaries: the last is the role",
         std::nullopt,
         false,
         {a, b},
         "&a &b",
         false,
         "&a &b\n\n" + block("a", kForThisMessage, "Be a.") + "\n\n" + block("b", kFromNowOn, "Be b."),
         "b",
         false,
         {R"({"type":"roleChanged","role":"b"})"}},
        {"one mention twice gives one block",
         std::nullopt,
         false,
         {reviewer},
         "&reviewer &reviewer",
         false,
         "&reviewer &reviewer\n\n" + block("reviewer", kForThisMessage, "Review it."),
         std::nullopt,
         false,
         {}},
        {"a text holding the opening tag gets no second block",
         std::nullopt,
         false,
         {reviewer},
         tagged,
         false,
         tagged,
         std::nullopt,
         false,
         {}},
        {"a cleared role: the end block once",
         std::nullopt,
         true,
         {reviewer},
         "go on",
         false,
         "go on\n\n" + std::string(kEndOfRole),
         std::nullopt,
         false,
         {}},
        {"the end block already in the text",
         std::nullopt,
         true,
         {},
         "x\n\n" + std::string(kEndOfRole),
         false,
         "x\n\n" + std::string(kEndOfRole),
         std::nullopt,
         false,
         {}},
        {"nothing to tell", std::nullopt, false, {reviewer}, "go on", true, "go on", std::nullopt, false, {}},
        {"a pending role is told",
         "reviewer",
         true,
         {reviewer},
         "go on",
         false,
         "go on\n\n" + block("reviewer", kInThisChat, "Review it."),
         "reviewer",
         false,
         {}},
        {"a told role in a new session",
         "reviewer",
         false,
         {reviewer},
         "go on",
         true,
         "go on\n\n" + block("reviewer", kInThisChat, "Review it."),
         "reviewer",
         false,
         {}},
        {"a told role in the same session",
         "reviewer",
         false,
         {reviewer},
         "go on",
         false,
         "go on",
         "reviewer",
         false,
         {}},
        {"the role and its mention: both blocks",
         "reviewer",
         true,
         {reviewer},
         "&reviewer go",
         false,
         "&reviewer go\n\n" + block("reviewer", kInThisChat, "Review it.") + "\n\n" +
             block("reviewer", kForThisMessage, "Review it."),
         "reviewer",
         false,
         {}},
        {"another primary replaces the role, no reminder",
         "reviewer",
         true,
         {reviewer, writer},
         "&writer now",
         false,
         "&writer now\n\n" + block("writer", kFromNowOn, "Write it."),
         "writer",
         false,
         {R"({"type":"roleChanged","role":"writer"})"}},
        {"a role whose agent is gone: no block, the mark cleared",
         "gone",
         true,
         {reviewer},
         "go on",
         false,
         "go on",
         "gone",
         false,
         {}},
        {"mentions after the appended blocks are not read",
         std::nullopt,
         false,
         {reviewer},
         "hi\n\n<agent name=\"x\">&reviewer",
         false,
         "hi\n\n<agent name=\"x\">&reviewer",
         std::nullopt,
         false,
         {}},
        {"a mention before them is",
         std::nullopt,
         false,
         {reviewer},
         "&reviewer\n\n<agent",
         false,
         "&reviewer\n\n<agent\n\n" + block("reviewer", kForThisMessage, "Review it."),
         std::nullopt,
         false,
         {}},
        {"an unknown mention",
         std::nullopt,
         false,
         {reviewer},
         "&nobody &Reviewer a&reviewer",
         false,
         "&nobody &Reviewer a&reviewer",
         std::nullopt,
         false,
         {}},
    };
    for (const Row& row : rows) {
        set_role(row.role, row.pending);
        set_agents(row.agents);
        forget_events();
        const RolePrompt prompt = role_prompt_for_turn(services(), "c", row.text, row.new_session);
        remember_chat_agent(services(), "c", prompt.agent);
        EXPECT_EQ(prompt.text, row.handed) << row.name;
        EXPECT_EQ(stored().role, row.role_after) << row.name;
        EXPECT_EQ(stored().role_pending, row.pending_after) << row.name;
        EXPECT_EQ(events(), row.events) << row.name;
        // The stored message is never touched.
        EXPECT_TRUE(stored().messages.empty()) << row.name;
    }
}

TEST_F(AgentRolesRoles, AClearedRoleIsToldOnceThenNothing) {
    set_agents({custom_agent("reviewer", "Review it.")});
    set_role("reviewer", false);
    MV_ASSERT_OK(set_thread_role(services(), "c", std::nullopt));
    EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"roleChanged","role":null})"});
    std::vector<std::string> handed;
    for (int i = 0; i < 2; ++i) {
        const RolePrompt prompt = role_prompt_for_turn(services(), "c", "next", false);
        remember_chat_agent(services(), "c", prompt.agent);
        handed.push_back(prompt.text);
    }
    EXPECT_EQ(handed, (std::vector<std::string>{"next\n\n" + std::string(kEndOfRole), "next"}));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(AgentRolesRoles, SetThreadRole) {
    struct Step {
        std::optional<std::string> role;
        std::vector<std::string> events;  // the new ones
    };
    const std::vector<Step> steps = {
        {"reviewer", {kRoleEvent}},
        {"reviewer", {}},
        {"Reviewer", {R"({"type":"roleChanged","role":"Reviewer"})"}},
        {std::nullopt, {R"({"type":"roleChanged","role":null})"}},
        {std::nullopt, {}},
        // No agent of that name needs to exist; it gives no block later.
        {"ghost \"x\"\n", {R"({"type":"roleChanged","role":"ghost \"x\"\n"})"}},
    };
    set_role(std::nullopt, false);
    for (const Step& step : steps) {
        forget_events();
        MV_ASSERT_OK(set_thread_role(services(), "c", step.role));
        EXPECT_EQ(events(), step.events) << step.role.value_or("null");
        EXPECT_EQ(stored().role, step.role);
        EXPECT_TRUE(stored().role_pending);
    }
    // A chat that does not exist: no error, nothing published.
    forget_events();
    MV_EXPECT_OK(set_thread_role(services(), "missing", "reviewer"));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(store().find_thread("missing"), std::nullopt);
}

TEST_F(AgentRolesRoles, StoreFailures) {
    set_agents({custom_agent("reviewer", "Review it.", true)});
    refuse("no_role", "UPDATE", "threads", "1");
    morvellan_test::LogCapture log;
    const Status set = set_thread_role(services(), "c", "reviewer");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("refused by test"), std::string::npos) << set.error();
    EXPECT_EQ(stored().role, std::nullopt);

    // The text goes out with its block; remembering fails with a warning and no event.
    const RolePrompt prompt = role_prompt_for_turn(services(), "c", "&reviewer", false);
    EXPECT_EQ(prompt.agent, "reviewer");
    remember_chat_agent(services(), "c", prompt.agent);
    EXPECT_NE(log.text().find("[warning] morvellan_server::agents: failed to save the chat's agent: "),
              std::string::npos)
        << log.text();
    EXPECT_EQ(stored().role, std::nullopt);
    EXPECT_TRUE(events().empty());
}

TEST_F(AgentRolesRoles, AChatThatDoesNotExist) {
    set_agents({custom_agent("reviewer", "Review it.", true)});
    const RolePrompt prompt = role_prompt_for_turn(services(), "missing", "&reviewer", true);
    EXPECT_EQ(prompt.text, "&reviewer");
    EXPECT_EQ(prompt.agent, std::nullopt);
    remember_chat_agent(services(), "missing", "reviewer");
    remember_chat_agent(services(), "missing", std::nullopt);
    EXPECT_EQ(store().find_thread("missing"), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::agents::chat
