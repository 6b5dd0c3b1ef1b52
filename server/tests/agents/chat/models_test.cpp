#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/chat/chat_fixture.h"
#include "agents/chat/roles.h"
#include "persistence/store/chat_changes.h"
#include "support/log_capture.h"

namespace morvellan_server::agents::chat {
namespace {

using morvellan_test::custom_agent;
using types::AgentKind;
using types::ModelOption;

std::vector<ModelOption> listed(const std::vector<std::string>& ids) {
    std::vector<ModelOption> list = {ModelOption{.label = "Default"}};
    for (const auto& id : ids) list.push_back(ModelOption{.id = id, .label = id});
    return list;
}

class AgentRolesModels : public morvellan_test::ChatAgentsTest {
protected:
    void SetUp() override {
        ChatAgentsTest::SetUp();
        MV_ASSERT_OK(store().update_thread("c", persistence::store::changes::set_thread_model(AgentKind::Codex, "m0")));
    }
    // The switch over a fixed list; every call is noted, and the model is stored unless `refusal`.
    ModelSwitch models_of(std::vector<ModelOption> list) {
        return {.models =
                    [this, list](AgentKind kind) {
                        kinds_asked.push_back(kind);
                        return list;
                    },
                .set_model = [this](std::string_view id, AgentKind kind, std::optional<std::string> model) -> Status {
                    set_calls.push_back(std::string(types::text(kind)) + " " + model.value_or("none"));
                    if (refusal) return fail(*refusal);
                    return store().update_thread(id, persistence::store::changes::set_thread_model(kind, model));
                }};
    }
    std::vector<AgentKind> kinds_asked;
    std::vector<std::string> set_calls;
    std::optional<std::string> refusal;
};

TEST(AgentRolesModelIds, ListedModel) {
    struct Case {
        std::string spec;
        std::vector<std::string> ids;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"openai/gpt-x", {"gpt-y", "gpt-x", "openai/gpt-x"}, "gpt-x"},
        {"openai/gpt-x", {"openai/gpt-x", "gpt-x"}, "openai/gpt-x"},
        {"openai/gpt-x", {"gpt-y"}, std::nullopt},
        {"a/b/c", {"b/c", "c"}, "c"},
        {"a/b/c", {"b/c"}, std::nullopt},
        {"a/b/c", {"a/b/c"}, "a/b/c"},
        {"gpt-x", {"openai/gpt-x", "gpt-x"}, "gpt-x"},
        {"x/", {"x", "x/"}, "x/"},
        {"", {"a"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(listed_model(c.spec, listed(c.ids)), c.chosen) << c.spec;
}

TEST_F(AgentRolesModels, Switches) {
    struct Row {
        std::string name;
        std::vector<CustomAgent> agents;
        std::string text;
        std::vector<std::string> ids;
        std::vector<std::string> calls;
        std::string model_after;
        std::vector<std::string> events;
    };
    const auto coder = [](std::string model) { return custom_agent("coder", "c", false, std::move(model)); };
    const std::vector<Row> rows = {
        {"provider and model",
         {coder("openai/gpt-x")},
         "&coder go",
         {"gpt-y", "gpt-x"},
         {"codex gpt-x"},
         "gpt-x",
         {R"({"type":"modelChanged","model":"gpt-x"})"}},
        {"two slashes keep the last part",
         {coder("a/b/c")},
         "&coder",
         {"b/c", "c"},
         {"codex c"},
         "c",
         {R"({"type":"modelChanged","model":"c"})"}},
        {"already the model", {coder("m0")}, "&coder", {"m0"}, {}, "m0", {}},
        {"no entry", {coder("nope")}, "&coder", {"m0", "m1"}, {}, "m0", {}},
        {"an agent without a model", {custom_agent("plain", "p")}, "&plain", {"m1"}, {}, "m0", {}},
        {"the last mention that names a model",
         {coder("m1"), custom_agent("other", "o", true, "m2"), custom_agent("plain", "p")},
         "&other &coder &other, &plain",
         {"m1", "m2"},
         {"codex m2"},
         "m2",
         {R"({"type":"modelChanged","model":"m2"})"}},
        {"mentions after appended blocks count too",
         {coder("m1")},
         "x\n\n<agent &coder",
         {"m1"},
         {"codex m1"},
         "m1",
         {R"({"type":"modelChanged","model":"m1"})"}},
        {"no mention", {coder("m1")}, "a&coder &Coder", {"m1"}, {}, "m0", {}},
    };
    for (const Row& row : rows) {
        MV_ASSERT_OK(store().update_thread("c", persistence::store::changes::set_thread_model(AgentKind::Codex, "m0")));
        set_agents(row.agents);
        forget_events();
        set_calls.clear();
        switch_to_mentioned_agent(services(), "c", row.text, models_of(listed(row.ids)));
        EXPECT_EQ(set_calls, row.calls) << row.name;
        EXPECT_EQ(stored().model, row.model_after) << row.name;
        EXPECT_EQ(stored().agent, AgentKind::Codex) << row.name;
        EXPECT_EQ(events(), row.events) << row.name;
    }
}

TEST_F(AgentRolesModels, NoAmpersandAsksForNothing) {
    set_agents({custom_agent("coder", "c", false, "m1")});
    switch_to_mentioned_agent(services(), "c", "coder, please", models_of(listed({"m1"})));
    switch_to_mentioned_agent(services(), "c", "&coder", models_of(listed({"m1"})));
    switch_to_mentioned_agent(services(), "missing", "&coder", models_of(listed({"m1"})));
    EXPECT_EQ(kinds_asked, std::vector<AgentKind>{AgentKind::Codex});
}

TEST_F(AgentRolesModels, AFailedSwitchIsAWarning) {
    set_agents({custom_agent("coder", "c", false, "m1")});
    refusal = "The chat is busy";
    morvellan_test::LogCapture log;
    switch_to_mentioned_agent(services(), "c", "&coder", models_of(listed({"m1"})));
    EXPECT_EQ(set_calls, std::vector<std::string>{"codex m1"});
    EXPECT_NE(
        log.text().find("[warning] morvellan_server::agents: failed to switch to the agent's model: The chat is busy"),
        std::string::npos)
        << log.text();
    EXPECT_EQ(stored().model, "m0");
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace morvellan_server::agents::chat
