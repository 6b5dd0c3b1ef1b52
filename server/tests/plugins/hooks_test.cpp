#include "plugins/hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.h"
#include "json/value.h"

namespace morvellan_server::plugins {
namespace {

using types::HookEvent;

// One line per hook: event, matcher ("-" for none), handler as written, runBy.
std::string read_hooks(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return "bad fixture: " + value.error();
    std::string lines;
    for (const auto& hook : hooks_from_json(*value)) {
        std::string kinds;
        for (auto kind : hook.runBy) kinds += (kinds.empty() ? "" : ",") + std::string(types::text(kind));
        lines += std::string(types::text(hook.event)) + " " + hook.matcher.value_or("-") + " " +
                 json::to_text(hook.handler) + " [" + kinds + "]\n";
    }
    return lines;
}

#define CMD(c) R"({"type":"command","command":")" c R"(","timeoutSecs":60})"
#define ALL "[claude,codex,antigravity,opencode,api]"
#define TOOLS "[claude,codex,antigravity,api]"

TEST(PluginsHooksJson, EdgeCases) {
    const struct {
        const char* name;
        const char* hooks;
        const char* lines;
    } cases[] = {
        {"event keys in any ASCII case, in byte order of the keys",
         R"({"pretooluse":[{"hooks":[{"command":"c"}]}],"PreToolUse":[{"hooks":[{"command":"b"}]}],
             "PRETOOLUSE":[{"hooks":[{"command":"a"}]}]})",
         "preToolUse - " CMD("a") " " TOOLS "\npreToolUse - " CMD("b") " " TOOLS "\npreToolUse - " CMD("c") " " TOOLS
                                                                                                            "\n"},
        {"PreToolUse beside preToolUse: the capitalised key's groups first",
         R"({"preToolUse":[{"hooks":[{"command":"low"}]}],"PreToolUse":[{"hooks":[{"command":"cap"}]}]})",
         "preToolUse - " CMD("cap") " " TOOLS "\npreToolUse - " CMD("low") " " TOOLS "\n"},
        {"a key naming no event, a leading blank, a Unicode look-alike",
         R"({"Notification":[{"hooks":[{"command":"x"}]}]," PreToolUse":[{"hooks":[{"command":"x"}]}],
             "ſtop":[{"hooks":[{"command":"x"}]}]})",
         ""},
        {"a key given twice keeps its last value",
         R"({"stop":[{"hooks":[{"command":"first"}]}],"stop":[{"hooks":[{"command":"last"}]}]})",
         "stop - " CMD("last") " " ALL "\n"},
        {"matchers: star, empty and blank mean none; others are trimmed; a number is none",
         R"({"stop":[{"matcher":"*","hooks":[{"command":"a"}]},{"matcher":"","hooks":[{"command":"b"}]},
             {"matcher":" \t ","hooks":[{"command":"c"}]},{"matcher":"  Bash|Edit \n","hooks":[{"command":"d"}]},
             {"matcher":" * ","hooks":[{"command":"e"}]},{"matcher":7,"hooks":[{"command":"f"}]}]})",
         "stop - " CMD("a") " " ALL "\nstop - " CMD("b") " " ALL "\nstop - " CMD("c") " " ALL "\nstop Bash|Edit " CMD(
             "d") " " ALL "\nstop - " CMD("e") " " ALL "\nstop - " CMD("f") " " ALL "\n"},
        {"unusable values, groups and entries are skipped",
         R"({"stop":{"hooks":[{"command":"x"}]},"sessionEnd":[7,"x",{"hooks":{"command":"x"}},{"hooks":[7,
             {"command":"  "},{"command":3},{"type":"command"},{"type":"builtin","name":" "},{"type":"builtin"},
             {"command":" kept as written "}]}]})",
         "sessionEnd - "
         R"({"type":"command","command":" kept as written ","timeoutSecs":60})"
         " " ALL "\n"},
        {"time-outs",
         R"({"stop":[{"hooks":[{"command":"a","timeout":30},{"command":"b","timeoutSec":5,"timeout":30},
             {"command":"c","timeoutSec":"5","timeout":30},{"command":"d","timeout":0},{"command":"e","timeout":601},
             {"command":"f","timeout":-1},{"command":"g","timeout":2.5},{"command":"h","timeout":30.0},
             {"command":"i","timeout":3e1},{"command":"j","timeout":"30"},{"command":"k","timeout":18446744073709551616},
             {"command":"l","timeout":18446744073709551615},{"command":"m","timeoutSec":-3,"timeout":7}]}]})",
         R"(stop - {"type":"command","command":"a","timeoutSecs":30} )" ALL "\n"
         R"(stop - {"type":"command","command":"b","timeoutSecs":5} )" ALL "\n"
         R"(stop - {"type":"command","command":"c","timeoutSecs":30} )" ALL "\n"
         R"(stop - {"type":"command","command":"d","timeoutSecs":1} )" ALL "\n"
         R"(stop - {"type":"command","command":"e","timeoutSecs":600} )" ALL "\n"
         R"(stop - {"type":"command","command":"f","timeoutSecs":60} )" ALL "\n"
         R"(stop - {"type":"command","command":"g","timeoutSecs":60} )" ALL "\n"
         R"(stop - {"type":"command","command":"h","timeoutSecs":60} )" ALL "\n"
         R"(stop - {"type":"command","command":"i","timeoutSecs":60} )" ALL "\n"
         R"(stop - {"type":"command","command":"j","timeoutSecs":60} )" ALL "\n"
         R"(stop - {"type":"command","command":"k","timeoutSecs":60} )" ALL "\n"
         R"(stop - {"type":"command","command":"l","timeoutSecs":600} )" ALL "\n"
         R"(stop - {"type":"command","command":"m","timeoutSecs":7} )" ALL "\n"},
        {"boundedWaits under preToolUse and stop, and one differing in case",
         R"({"preToolUse":[{"hooks":[{"type":"builtin","name":"boundedWaits","timeout":5}]},
             {"matcher":"Bash","hooks":[{"type":"BUILT_IN","name":"boundedWaits"}]}],
             "stop":[{"hooks":[{"type":"builtin","name":"boundedWaits"},{"type":"builtin","name":"BoundedWaits"}]}]})",
         R"(preToolUse Bash|bash|run_command|execute_command|shell {"type":"builtin","name":"boundedWaits","description":"Refuses waits with no time limit","timeoutSecs":5} )" TOOLS
         "\n"
         R"(preToolUse Bash {"type":"builtin","name":"boundedWaits","description":"Refuses waits with no time limit","timeoutSecs":60} )" TOOLS
         "\n"
         R"(stop Bash|bash|run_command|execute_command|shell {"type":"builtin","name":"boundedWaits","description":"Refuses waits with no time limit","timeoutSecs":60} [])"
         "\n"
         R"(stop - {"type":"builtin","name":"BoundedWaits","description":null,"timeoutSecs":60} [])"
         "\n"},
        {"the other handlers, listed but run by no one",
         R"({"postToolUse":[{"hooks":[{"type":"mcp_tool","server":"git"},{"type":"MCPTOOL","tool":"t","server":4},
             {"type":"Prompt","prompt":"p"},{"type":"agent"},{"type":"Shell-Run","command":"x"},{"type":""},
             {"type":7,"command":"typed by default"}]}]})",
         R"(postToolUse - {"type":"mcpTool","server":"git","tool":""} [])"
         "\n"
         R"(postToolUse - {"type":"mcpTool","server":"","tool":"t"} [])"
         "\n"
         R"(postToolUse - {"type":"prompt"} [])"
         "\n"
         R"(postToolUse - {"type":"agent"} [])"
         "\n"
         R"(postToolUse - {"type":"unsupported","kind":"Shell-Run"} [])"
         "\n"
         R"(postToolUse - {"type":"unsupported","kind":""} [])"
         "\n"
         "postToolUse - " CMD("typed by default") " " TOOLS "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_hooks(c.hooks), c.lines) << c.name;
    EXPECT_EQ(read_hooks("[]"), "");
    EXPECT_EQ(read_hooks(R"("stop")"), "");
}

TEST(PluginsHooksJson, RunByFollowsEachKindsEvents) {
    const struct {
        HookEvent event;
        const char* kinds;
    } rows[] = {
        {HookEvent::UserPromptSubmit, "claude codex antigravity opencode api"},
        {HookEvent::SessionStart, "claude codex antigravity"},
        {HookEvent::PreToolUse, "claude codex antigravity api"},
        {HookEvent::PermissionRequest, "claude codex"},
        {HookEvent::PostToolUse, "claude codex antigravity api"},
        {HookEvent::PreCompact, "claude codex"},
        {HookEvent::PostCompact, "claude codex"},
        {HookEvent::SubagentStart, "claude codex"},
        {HookEvent::SubagentStop, "claude codex"},
        {HookEvent::Stop, "claude codex antigravity opencode api"},
        {HookEvent::Interrupt, "claude codex antigravity opencode api"},
        {HookEvent::SessionEnd, "claude codex antigravity opencode api"},
    };
    for (const auto& row : rows) {
        std::string kinds;
        for (auto kind : hook_runs_on(row.event)) kinds += (kinds.empty() ? "" : " ") + std::string(types::text(kind));
        EXPECT_EQ(kinds, row.kinds) << types::text(row.event);
        // A command hook runs on those kinds; the bounded-waits builtin only inside a session.
        const json::Value group{{"hooks", {{{"command", "x"}}, {{"type", "builtin"}, {"name", "boundedWaits"}}}}};
        const auto hooks = hook_group_entries(group, row.event);
        ASSERT_EQ(hooks.size(), 2u);
        EXPECT_EQ(hooks[0].runBy, hook_runs_on(row.event));
        const bool in_session = row.event >= HookEvent::SessionStart && row.event <= HookEvent::SubagentStop;
        EXPECT_EQ(hooks[1].runBy, in_session ? hook_runs_on(row.event) : std::vector<types::AgentKind>{});
    }
}

#undef CMD
#undef ALL
#undef TOOLS

}  // namespace
}  // namespace morvellan_server::plugins
