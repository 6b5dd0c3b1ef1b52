#include "plugins/agent_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "json/codec.h"
#include "json/value.h"
#include "plugins/builtin/bounded_waits.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::plugins::agent_hooks {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using types::AgentHook;
using types::HookEvent;

AgentHook command_hook(const std::string& command, std::uint64_t timeout_secs = 60) {
    return {.event = HookEvent::PreToolUse,
            .matcher = std::nullopt,
            .action = types::CommandAction{command},
            .timeoutSecs = timeout_secs};
}

// A script in the test's folder, run as the hook's command line.
AgentHook script_hook(const std::string& name, const std::string& body, std::uint64_t timeout_secs = 60) {
    const stdfs::path script = morvellan_test::test_dir() / name;
    morvellan_test::write_script(script, body);
    return command_hook("'" + script.string() + "'", timeout_secs);
}

const Value kPayload{{"session_id", "s1"}, {"tool_name", "bash"}, {"tool_input", {{"command", "ls"}}}};

TEST(RunAgentHook, ExitStatusAndAnswersDecide) {
    const struct {
        const char* name;
        const char* body;
        std::optional<std::string> refusal;
    } cases[] = {
        {"exit 2 in silence", "exit 2\n", "A plugin hook refused this call"},
        {"exit 2 with a reason", "printf '  \\n no rm here \\n\\t' >&2; exit 2\n", "no rm here"},
        {"exit 2 with blanks only", "printf '  \\n' >&2; exit 2\n", "A plugin hook refused this call"},
        {"deny with a reason",
         R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"  not today "}}')",
         "  not today "},
        {"deny without a reason", R"(echo '{"hookSpecificOutput":{"permissionDecision":"deny"}}')",
         "A plugin hook refused this call"},
        {"Deny in capitals",
         R"(echo '{"hookSpecificOutput":{"permissionDecision":"Deny","permissionDecisionReason":"x"}}')", std::nullopt},
        {"block alone", R"(echo '{"decision":"block"}')", "A plugin hook refused this call"},
        {"block with a reason", R"(echo '{"decision":"block","reason":"stop"}')", "stop"},
        {"block with a reason of another type", R"(echo '{"decision":"block","reason":7}')",
         "A plugin hook refused this call"},
        {"allow", R"(echo '{"hookSpecificOutput":{"permissionDecision":"allow"}}')", std::nullopt},
        {"plain words", "echo fine by me\n", std::nullopt},
        {"exit 2 on standard output only", "echo why; exit 2\n", "A plugin hook refused this call"},
        {"exit 1", "echo oops >&2; exit 1\n", std::nullopt},
        {"block with exit 1", R"(echo '{"decision":"block"}'; exit 1)", std::nullopt},
        {"not UTF-8 on standard error", "printf 'bad \\377\\376 bytes' >&2; exit 2\n", "bad \uFFFD\uFFFD bytes"},
        {"not UTF-8 in the answer", "printf '{\"decision\":\"block\",\"reason\":\"\\377\"}'\n", "\uFFFD"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            run_agent_hook(script_hook("hook" + std::to_string(n++), c.body), kPayload, morvellan_test::test_dir()),
            c.refusal);
    }
    EXPECT_EQ(run_agent_hook({.event = HookEvent::PreToolUse, .action = types::BuiltinAction{}}, kPayload, "/"),
              std::nullopt);
}

TEST(RunAgentHook, ThePayloadArrivesOnStandardInputInTheWorkingFolder) {
    const stdfs::path folder = morvellan_test::test_dir() / "project";
    stdfs::create_directories(folder);
    const stdfs::path seen = morvellan_test::test_dir() / "seen";
    EXPECT_EQ(run_agent_hook(script_hook("hook", "cat > '" + seen.string() + ".in'; pwd > '" + seen.string() + ".cwd'"),
                             kPayload, folder),
              std::nullopt);
    EXPECT_EQ(morvellan_test::read_file(seen.string() + ".in"), json::write_text(kPayload));
    EXPECT_EQ(morvellan_test::read_file(seen.string() + ".cwd"), folder.string() + "\n");

    // A payload far larger than a pipe holds, to a hook that never reads it, does not hold the hook up.
    const Value big{{"tool_input", {{"content", std::string(16 << 20, 'x')}}}};
    EXPECT_EQ(run_agent_hook(script_hook("deaf", "exit 2\n"), big, folder), "A plugin hook refused this call");
    // Output far beyond what is kept is read to its end and dropped.
    EXPECT_EQ(
        run_agent_hook(script_hook("loud", "head -c 50000000 /dev/zero | tr '\\0' x; exit 0\n"), kPayload, folder),
        std::nullopt);
}

TEST(RunAgentHook, FailuresAndTimeOutsLetTheCallThroughWithAWarning) {
    morvellan_test::LogCapture log;
    EXPECT_EQ(run_agent_hook(script_hook("fails", "echo '  oops ' >&2; exit 1\n"), kPayload, "/"), std::nullopt);
    EXPECT_NE(log.text().find("[warning] morvellan_server::plugins::agent_hooks: plugin hook preToolUse failed: oops"),
              std::string::npos)
        << log.text();

    morvellan_test::StandInInit init;
    const stdfs::path pid_file = morvellan_test::test_dir() / "sleeper.pid";
    EXPECT_EQ(run_agent_hook(script_hook("slow", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait\n", 1),
                             kPayload, "/"),
              std::nullopt);
    EXPECT_NE(log.text().find("plugin hook preToolUse ran past 1s and was stopped"), std::string::npos) << log.text();
    const pid_t sleeper = std::stoi(morvellan_test::read_file(pid_file));
    EXPECT_TRUE(morvellan_test::wait_gone(sleeper, std::chrono::seconds(30)));
}

// A hook that leaves a grandchild holding its output open is answered when it exits, and the
// grandchild goes with it.
TEST(RunAgentHook, AGrandchildHoldingTheOutputIsEndedWithTheHook) {
    morvellan_test::StandInInit init;
    const stdfs::path pid_file = morvellan_test::test_dir() / "grandchild.pid";
    const auto hook = script_hook(
        "forks", "(sleep 600; echo late) &\necho $! > '" + pid_file.string() + "'\necho refused >&2\nexit 2\n", 600);
    EXPECT_EQ(run_agent_hook(hook, kPayload, "/"), "refused");
    const pid_t grandchild = std::stoi(morvellan_test::read_file(pid_file));
    EXPECT_TRUE(morvellan_test::wait_gone(grandchild, std::chrono::seconds(30)));

    // Also when it forks into a session of its own.
    const stdfs::path session_pid_file = morvellan_test::test_dir() / "session.pid";
    const auto detached = script_hook("detaches",
                                      "setsid sh -c 'echo $$ > \"" + session_pid_file.string() +
                                          "\"; exec sleep 600' &\n"
                                          "while [ ! -s '" +
                                          session_pid_file.string() + "' ]; do sleep 0.01; done\nexit 0\n",
                                      600);
    EXPECT_EQ(run_agent_hook(detached, kPayload, "/"), std::nullopt);
    const pid_t escaped = std::stoi(morvellan_test::read_file(session_pid_file));
    EXPECT_TRUE(morvellan_test::wait_gone(escaped, std::chrono::seconds(30)));
}

TEST(AgentHooksRun, PluginHooksBecomeAgentHooks) {
    using events::BuiltinHandler;
    using events::CommandHandler;
    const struct {
        const char* name;
        events::PluginHook hook;
        const char* agent_hook;  // "-" for none
    } cases[] = {
        {"a command",
         {HookEvent::PreToolUse, "Bash", CommandHandler{"check", 7}, {}},
         R"({"event":"preToolUse","matcher":"Bash","action":{"type":"command","command":"check"},"timeoutSecs":7})"},
        {"the builtin",
         {HookEvent::PostToolUse, std::nullopt, BuiltinHandler{"boundedWaits", std::nullopt, 9}, {}},
         R"({"event":"postToolUse","matcher":null,"action":{"type":"builtin","hook":"boundedWaits"},"timeoutSecs":9})"},
        {"every event inside a turn",
         {HookEvent::SubagentStop, std::nullopt, CommandHandler{"x", 1}, {}},
         R"({"event":"subagentStop","matcher":null,"action":{"type":"command","command":"x"},"timeoutSecs":1})"},
        {"a stop hook", {HookEvent::Stop, std::nullopt, CommandHandler{"x", 1}, {}}, "-"},
        {"a prompt hook", {HookEvent::UserPromptSubmit, std::nullopt, CommandHandler{"x", 1}, {}}, "-"},
        {"an interrupt hook", {HookEvent::Interrupt, std::nullopt, CommandHandler{"x", 1}, {}}, "-"},
        {"a session-end hook", {HookEvent::SessionEnd, std::nullopt, CommandHandler{"x", 1}, {}}, "-"},
        {"the builtin at a turn event", {HookEvent::Stop, std::nullopt, BuiltinHandler{"boundedWaits"}, {}}, "-"},
        {"another builtin's name", {HookEvent::PreToolUse, std::nullopt, BuiltinHandler{"BoundedWaits"}, {}}, "-"},
        {"an MCP tool", {HookEvent::PreToolUse, std::nullopt, events::McpToolHandler{"s", "t"}, {}}, "-"},
        {"a prompt", {HookEvent::PreToolUse, std::nullopt, events::PromptHandler{}, {}}, "-"},
        {"an agent", {HookEvent::PreToolUse, std::nullopt, events::AgentHandler{}, {}}, "-"},
        {"unsupported", {HookEvent::PreToolUse, std::nullopt, events::UnsupportedHandler{"http"}, {}}, "-"},
    };
    morvellan_test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hook = runnable_agent_hook(c.hook);
        EXPECT_EQ(hook ? json::to_text(*hook) : "-", c.agent_hook);
    }
    EXPECT_NE(log.text().find("[warning] morvellan_server::plugins::agent_hooks: plugin hook preToolUse: no built-in "
                              "hook BoundedWaits"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("no built-in hook boundedWaits"), std::string::npos) << log.text();
    const std::string lines = log.text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

// The turn start's list from real plugin folders: enabled plugins in their order, each plugin's
// hooks in its order, what is no agent hook dropped.
TEST(AgentHooksRun, TheLaunchListComesFromTheEnabledPlugins) {
    const stdfs::path root = morvellan_test::test_dir() / "plugins";
    morvellan_test::write_file(root / "alpha/plugin.json", R"({"name":"Alpha","hooks":{
        "stop":[{"hooks":[{"command":"at stop"}]}],
        "preToolUse":[{"matcher":"Bash","hooks":[{"command":"first","timeout":3},
                                                 {"type":"builtin","name":"BoundedWaits"},
                                                 {"type":"builtin","name":"boundedWaits"}]}],
        "postToolUse":[{"hooks":[{"command":"after"}]}]}})");
    morvellan_test::write_file(root / "beta/hooks.json",
                               R"({"name":"Beta","hooks":{"sessionStart":[{"hooks":[{"command":"hello"}]}]}})");
    morvellan_test::write_file(root / "off/plugin.json",
                               R"({"name":"Amber","hooks":{"preToolUse":[{"hooks":[{"command":"never"}]}]}})");
    settings::Settings settings;
    settings.pluginsDir = root.string();
    settings.disabledPlugins = {"off"};
    morvellan_test::LogCapture log;
    std::string list;
    for (const auto& hook : launch_agent_hooks(settings)) {
        const auto* command = std::get_if<types::CommandAction>(&hook.action);
        list += std::string(types::text(hook.event)) + " " + hook.matcher.value_or("-") + " " +
                (command ? command->command : "builtin") + " " + std::to_string(hook.timeoutSecs) + "\n";
    }
    EXPECT_EQ(list,
              "preToolUse Bash first 3\n"
              "preToolUse Bash builtin 60\n"
              "postToolUse - after 60\n"
              "sessionStart - hello 60\n");
    EXPECT_NE(log.text().find("no built-in hook BoundedWaits"), std::string::npos) << log.text();
}

TEST(AgentHooksRun, TheBuiltinAndStrayBytesRefuse) {
    const AgentHook builtin{.event = HookEvent::PreToolUse, .action = types::BuiltinAction{}, .timeoutSecs = 60};
    const Value loop{{"tool_input", {{"command", "while true; do sleep 1; done"}}}};
    EXPECT_EQ(run_agent_hook(builtin, loop, "/"), std::string(builtin::bounded_waits::kTimeLimitAdvice));
    const Value bounded{{"tool_input", {{"command", "timeout 9 sh -c 'while true; do sleep 1; done'"}}}};
    EXPECT_EQ(run_agent_hook(builtin, bounded, "/"), std::nullopt);

    // A deny whose reason holds one Latin-1 byte still refuses.
    const auto latin1 = script_hook("latin1",
                                    "printf '{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\","
                                    "\"permissionDecisionReason\":\"caf\\351 closed\"}}'\n");
    EXPECT_EQ(run_agent_hook(latin1, kPayload, "/"), "caf\uFFFD closed");

    // A hook that never reads a mebibyte payload is answered at its exit.
    const Value big{{"tool_input", {{"command", std::string(1 << 20, 'x')}}}};
    EXPECT_EQ(run_agent_hook(script_hook("unread", "echo no >&2; exit 2\n"), big, "/"), "no");
}

}  // namespace
}  // namespace morvellan_server::plugins::agent_hooks
