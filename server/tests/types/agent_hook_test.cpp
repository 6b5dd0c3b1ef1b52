#include "types/agent_hook.h"

#include <gtest/gtest.h>

#include "support/record_cases.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::types;
using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;

namespace {

using Hooks = std::vector<AgentHook>;

TEST(AgentHooks, Reader) {
    const Case cases[] = {
        {R"({"event":"preToolUse","action":{"type":"builtin","hook":"boundedWaits"},"timeoutSecs":60})",
         R"(ok {"event":"preToolUse","matcher":null,"action":{"type":"builtin","hook":"boundedWaits"},"timeoutSecs":60})"},
        {R"({"timeoutSecs":5,"action":{"command":"echo hi","type":"command"},"matcher":"Bash","event":{"stop":null}})",
         R"(ok {"event":"stop","matcher":"Bash","action":{"type":"command","command":"echo hi"},"timeoutSecs":5})"},
        {R"(["sessionEnd",null,["builtin",{"boundedWaits":null}],1])",
         R"(ok {"event":"sessionEnd","matcher":null,"action":{"type":"builtin","hook":"boundedWaits"},"timeoutSecs":1})"},
        {R"(["sessionEnd",null,["command","x"]])",
         "err invalid length 3, expected struct AgentHook with 4 elements at line 1 column 35"},
        {R"({"event":"stop","action":{"type":"command","command":"x"}})",
         "err missing field `timeoutSecs` at line 1 column 58"},
        {R"({"event":"stop","action":{"type":"command","command":"x"},"timeoutSecs":null})",
         "err invalid type: null, expected u64 at line 1 column 76"},
        {R"({"event":"stop","action":{"type":"command","command":"x"},"timeoutSecs":-1})",
         "err invalid value: integer `-1`, expected u64 at line 1 column 74"},
        {R"({"event":"PreToolUse","action":{"type":"command","command":"x"},"timeoutSecs":1})",
         "err unknown variant `PreToolUse`, expected one of `userPromptSubmit`, `sessionStart`, `preToolUse`, "
         "`permissionRequest`, `postToolUse`, `preCompact`, `postCompact`, `subagentStart`, `subagentStop`, "
         "`stop`, `interrupt`, `sessionEnd` at line 1 column 21"},
        {R"({"event":"stop","action":{"type":"builtin","hook":"waits"},"timeoutSecs":1})",
         "err unknown variant `waits`, expected `boundedWaits` at line 1 column 58"},
        {R"({"event":"stop","action":{"type":"shell","command":"x"},"timeoutSecs":1})",
         "err unknown variant `shell`, expected `command` or `builtin` at line 1 column 55"},
        {R"({"event":"stop","action":{"command":"x"},"timeoutSecs":1})",
         "err missing field `type` at line 1 column 40"},
        {R"({"event":"stop","action":{"type":7,"command":"x"},"timeoutSecs":1})",
         "err invalid type: integer `7`, expected variant identifier at line 1 column 34"},
        {R"({"event":"stop","action":{"type":"builtin"},"timeoutSecs":1})",
         "err missing field `hook` at line 1 column 43"},
        {R"({"event":"stop","event":"stop"})", "err duplicate field `event` at line 1 column 23"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<AgentHook>(c.input), c.outcome) << c.input;
    EXPECT_EQ(from_value<AgentHook>(
                  R"({"event":"stop","action":{"type":"builtin","hook":{"boundedWaits":1}},"timeoutSecs":1})"),
              "err invalid type: integer `1`, expected unit");
}

TEST(AgentHooks, ListFailsOnOneBadElement) {
#define GOOD R"({"event":"stop","action":{"type":"command","command":"x"},"timeoutSecs":1})"
    EXPECT_EQ(json::from_text<Hooks>("[]")->size(), 0u);
    EXPECT_EQ(json::from_text<Hooks>("[" GOOD "," GOOD "]")->size(), 2u);
    EXPECT_EQ(json::from_text<Hooks>("[" GOOD R"(,{"event":"stop"}])").error(),
              "missing field `action` at line 1 column 92");
#undef GOOD
    EXPECT_EQ(json::from_text<Hooks>("null").error(), "invalid type: null, expected a sequence at line 1 column 4");
}

TEST(AgentHooks, ValueWriterPutsMembersInNameOrder) {
    const AgentHook hook{HookEvent::PreToolUse, std::nullopt, BuiltinAction{}, 60};
    EXPECT_EQ(
        json::write_text(json::to_value(Hooks{hook})),
        R"([{"action":{"hook":"boundedWaits","type":"builtin"},"event":"preToolUse","matcher":null,"timeoutSecs":60}])");
    EXPECT_TRUE(morvellan_test::golden(
        AgentHook{HookEvent::SubagentStop, "Bash|shell", CommandAction{"a \"b\""}, 600},
        R"({"event":"subagentStop","matcher":"Bash|shell","action":{"type":"command","command":"a \"b\""},"timeoutSecs":600})"));
}

}  // namespace
