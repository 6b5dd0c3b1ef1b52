#include "provider/hooks/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "json/value.h"
#include "provider/hooks/hook_cases.h"
#include "provider/probe/locator.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::provider::hooks {
namespace {

namespace fs = std::filesystem;
using types::AgentHook;
using types::AgentKind;
using types::HookEvent;

constexpr AgentKind kKinds[] = {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode,
                                AgentKind::Api};

// What `sh -c line` prints on standard output.
std::string run_sh(const std::string& line) {
    system::process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", line};
    command.stdin_stream = system::process::NullStream{};
    command.stdout_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    if (!child) return "spawn failed: " + child.error();
    std::string out = morvellan_test::read_to_end(child->stdout_pipe());
    (void)child->wait();
    return out;
}

TEST(SelfCommand, ShellRunsTheExecutableWithItsArgumentsUnderAHostilePath) {
    // Blank, quote, "$", ";" and a backquote: each would change what a shell runs if it escaped.
    const fs::path exe = morvellan_test::test_dir() / "a b'c$HOME;x`id`" / "morv $PATH;'q'";
    morvellan_test::write_script(exe, "echo ran\nprintf '[%s]\\n' \"$@\"\n");
    for (AgentKind kind : kKinds) {
        const std::string kind_text(types::text(kind));
        const std::string line = self_command(exe, kind, {"--permission-hook", kind_text});
        EXPECT_EQ(run_sh(line), "ran\n[--permission-hook]\n[" + kind_text + "]\n") << line;
    }
}

TEST(SelfCommand, Forms) {
    const fs::path exe = "/opt/it's/morvellan";
    EXPECT_EQ(self_command(exe, AgentKind::Claude, {"--system-prompt-hook"}),
              "'/opt/it'\\''s/morvellan' --system-prompt-hook");
    EXPECT_EQ(self_command(exe, AgentKind::Codex, {"--permission-hook", "codex"}),
              "'/opt/it'\\''s/morvellan' --permission-hook codex");
    EXPECT_EQ(self_command("/usr/bin/morvellan", AgentKind::Antigravity, {"--system-prompt-hook"}),
              "exec '/usr/bin/morvellan' --system-prompt-hook");
    MV_ASSERT_OK_AND_ASSIGN(const fs::path own, probe::own_executable());
    EXPECT_EQ(self_command(AgentKind::Api, {"--x"}), shell_quote(own.string()) + " --x");
}

TEST(TomlString, EscapesControlsAndDelete) {
    EXPECT_EQ(toml_string(std::string("a\x7f"
                                      "b\tc\x01\"\\/\xc3\xa9",
                                      11)),
              "\"a\\u007fb\\tc\\u0001\\\"\\\\/\xc3\xa9\"");
}

TEST(PluginHooksObject, KindFilter) {
    std::vector<AgentHook> hooks;
    for (int e = 0; e <= static_cast<int>(HookEvent::SessionEnd); ++e) {
        hooks.push_back(command_hook(static_cast<HookEvent>(e), "c"));
    }
    const std::set<std::string> all = {"SessionStart", "PreToolUse",  "PermissionRequest", "PostToolUse",
                                       "PreCompact",   "PostCompact", "SubagentStart",     "SubagentStop"};
    const std::pair<AgentKind, std::set<std::string>> cases[] = {
        {AgentKind::Claude, all},
        {AgentKind::Codex, all},
        {AgentKind::Antigravity, {"SessionStart", "PreToolUse", "PostToolUse"}},
        {AgentKind::OpenCode, {}},
        {AgentKind::Api, {"PreToolUse", "PostToolUse"}},
    };
    for (const auto& [kind, names] : cases) {
        const json::Value object = plugin_hooks_object(hooks, kind);
        std::set<std::string> got;
        for (const auto& [name, list] : object.at("hooks").items()) got.insert(name);
        EXPECT_EQ(got, names) << types::text(kind);
    }
}

TEST(PluginHooksObject, GroupsInListOrderPerEvent) {
    const std::vector<AgentHook> hooks = {
        command_hook(HookEvent::PostToolUse, "first", "Bash", 7),
        command_hook(HookEvent::SessionStart, "start"),
        command_hook(HookEvent::PostToolUse, "second"),
        command_hook(HookEvent::Stop, "never"),
    };
    EXPECT_EQ(
        json::write_text(plugin_hooks_object(hooks, AgentKind::Claude)),
        R"({"hooks":{"PostToolUse":[{"hooks":[{"command":"first","timeout":7,"type":"command"}],"matcher":"Bash"},)"
        R"({"hooks":[{"command":"second","timeout":5,"type":"command"}]}],)"
        R"("SessionStart":[{"hooks":[{"command":"start","timeout":5,"type":"command"}]}]}})");
    EXPECT_EQ(json::write_text(plugin_hooks_object({}, AgentKind::Claude)), R"({"hooks":{}})");
}

TEST(PluginHookCommand, BuiltinRunsThisProgramsHookMode) {
    const AgentHook builtin{HookEvent::PreToolUse, std::nullopt, types::BuiltinAction{}, 3};
    EXPECT_EQ(plugin_hook_command(builtin, AgentKind::Antigravity),
              self_command(AgentKind::Antigravity, {"--hook", "boundedWaits", "antigravity"}));
    EXPECT_EQ(plugin_hook_command(command_hook(HookEvent::PreToolUse, "x y"), AgentKind::Codex), "x y");
}

TEST(HookCommandText, Payloads) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"tool_input":{"command":"ls -la"}})", "ls -la"},
        {R"({"tool_input":{"command":["git","commit","it's \"done\""]}})", R"('git' 'commit' 'it'\''s "done"')"},
        {R"({"tool_input":{"command":["a",5,"b"]}})", "'a' 'b'"},
        {R"({"tool_input":{"command":[]}})", ""},
        {R"({"tool_input":{"command":7},"toolCall":{"args":{"cmd":"c"}}})", "c"},
        {R"({"toolCall":{"args":{"CommandLine":"A","command":"B","cmd":"C"}}})", "A"},
        {R"({"toolCall":{"args":{"CommandLine":1,"command":"B","cmd":"C"}}})", "B"},
        {R"({"toolCall":{"args":{"cmd":"C"}}})", "C"},
        {R"({"toolCall":{"args":{"cmd":false}}})", std::nullopt},
        {R"({"tool_input":{}})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        MV_ASSERT_OK_AND_ASSIGN(const json::Value payload, json::parse(text));
        EXPECT_EQ(hook_command_text(payload), expected) << text;
    }
}

TEST(HookCommandText, QuotedListRunsAsTheSameWords) {
    MV_ASSERT_OK_AND_ASSIGN(const json::Value payload,
                            json::parse(R"({"tool_input":{"command":["printf","[%s]\\n","it's","$HOME;`id`"]}})"));
    auto line = hook_command_text(payload);
    ASSERT_TRUE(line);
    EXPECT_EQ(run_sh(*line), "[it's]\n[$HOME;`id`]\n");
}

}  // namespace
}  // namespace morvellan_server::provider::hooks
