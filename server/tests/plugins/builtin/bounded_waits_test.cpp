#include "plugins/builtin/bounded_waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "json/value.h"
#include "plugins/builtin/shell.h"
#include "system/process/capture.h"
#include "system/process/command.h"
#include "system/process/process.h"

namespace morvellan_server::plugins::builtin::bounded_waits {
namespace {

constexpr const char* kLoop = "while true; do sleep 1; done";

// "limit", "cargo" or "-" for the check's answer.
std::string verdict(std::string_view command, bool bounded = false, std::size_t depth = 0) {
    const auto advice = check_command(command, bounded, depth);
    if (!advice) return "-";
    if (*advice == kTimeLimitAdvice) return "limit";
    if (*advice == kCargoAdvice) return "cargo";
    return "other: " + std::string(*advice);
}

TEST(BoundedWaitsCheck, Verdicts) {
    const struct {
        std::string command;
        const char* verdict;
    } cases[] = {
        {kLoop, "limit"},
        {"until curl -s localhost:3000; do sleep 2; done", "limit"},
        {"while true; do /bin/sleep 1; done", "limit"},
        {"timeout 300 sh -c 'while true; do sleep 1; done'", "-"},
        {"gtimeout -k 5 60 bash -lc 'while true; do sleep 1; done'", "-"},
        {"timeout --signal KILL -- 5 sh -c 'while true; do sleep 1; done'", "-"},
        {"sh -c 'while true; do sleep 1; done'", "limit"},
        {"sh -c -- 'while true; do sleep 1; done'", "limit"},
        {"sh -e -c 'while true; do sleep 1; done'", "limit"},
        {"sh --norc 'while true; do sleep 1; done'", "-"},
        {"sh -c", "-"},
        {"eval 'while true; do sleep 1; done'", "limit"},
        {"eval while true; do sleep 1; done", "-"},
        {"x=$(while true; do sleep 1; done)", "limit"},
        {"echo \"`while true; do sleep 1; done`\"", "limit"},
        {"bash <<EOF\nwhile true; do sleep 1; done\nEOF", "limit"},
        {"cat <<EOF\nwhile true; do sleep 1; done\nEOF", "-"},
        {"timeout 60 bash <<EOF\nwhile true; do sleep 1; done\nEOF", "-"},
        {"timeout 60 make; while true; do sleep 1; done", "limit"},
        {"while true; do nice -n 5 sleep 1; done", "limit"},
        {"while true; do env FOO=1 sleep 1; done", "limit"},
        {"while true; do env -u HOME -- sleep 1; done", "limit"},
        {"while true; do timeout 5 sleep 1; done", "limit"},
        {"while true; do A=1 B=2 stdbuf -o L nohup sleep 1; done", "limit"},
        {"while read line; do echo hi; done", "-"},
        {"for i in 1 2; do sleep 1; done", "-"},
        {"echo while sleep 1", "-"},
        {"'while' true; do sleep 1; done", "-"},
        {"while ! grep -q Finished target.log; do sleep 5; done", "cargo"},
        {"timeout 600 sh -c 'while ! grep -q Finished target.log; do sleep 5; done'", "cargo"},
        {"while ! grep -q finished target.log; do sleep 5; done", "limit"},
        {"timeout 600 sh -c 'while ! grep -q finished target.log; do sleep 5; done'", "-"},
        {"while true; do rg Compiling build.log && break; sleep 1; done", "cargo"},
        {"grep Compiling build.log", "-"},
        {"while sleep 1; do :; done", "limit"},
        {"while :; do while :; do sleep 1; done; done", "limit"},
        {"while :; do echo; done; sleep 1", "-"},
        {"while", "-"},
        {"while done sleep 1", "-"},
        {"if true; then while true; do sleep 1; done; fi", "limit"},
        {"! while true; do sleep 1; done", "limit"},
        {"{ until false; do sleep 1; done; }", "limit"},
        {"a | while true; do sleep 1; done", "limit"},
        {"echo a > while true; do sleep 1; done", "-"},
        {"cat > $(while true; do sleep 1; done)", "-"},
        {"sh -c 'sh -c \"while true; do sleep 1; done\"'", "limit"},
        {"sh -c true; eval 'while true; do sleep 1; done'", "limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(verdict(c.command), c.verdict);
    }
    // Under a time limit that its caller gave, the loop passes; the cargo pattern does not.
    EXPECT_EQ(verdict(kLoop, true), "-");
    EXPECT_EQ(verdict("while ! grep Running log; do sleep 1; done", true), "cargo");
}

// Each way of nesting a text, eight levels deep, is looked through; nine are not looked at.
TEST(BoundedWaitsCheck, DepthEightIsFoundAndNineIsNot) {
    const auto quote = [](const std::string& text) {
        std::string out = "'";
        for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::vector<std::function<std::string(const std::string&)>> wraps = {
        [&](const std::string& t) { return "sh -c " + quote(t); },
        [&](const std::string& t) { return "bash -lc " + quote(t); },
        [&](const std::string& t) { return "eval " + quote(t); },
        [&](const std::string& t) { return "echo $(" + t + ")"; },
    };
    std::string text = kLoop;
    for (int level = 1; level <= 9; ++level) {
        text = wraps[static_cast<std::size_t>(level - 1) % wraps.size()](text);
        SCOPED_TRACE(text);
        EXPECT_EQ(verdict(text), level <= 8 ? "limit" : "-");
    }
    EXPECT_EQ(verdict(kLoop, false, 8), "limit");
    EXPECT_EQ(verdict(kLoop, false, 9), "-");
}

TEST(BoundedWaitsCheck, AdviceTextsAreExact) {
    EXPECT_EQ(kCargoAdvice.size(), 267u);
    EXPECT_EQ(kTimeLimitAdvice.size(), 128u);
    EXPECT_EQ(std::count(kCargoAdvice.begin(), kCargoAdvice.end(), '\\'), 1);
    EXPECT_NE(kCargoAdvice.find("(Running\\e[0m)"), std::string_view::npos);
    EXPECT_EQ(std::count(kTimeLimitAdvice.begin(), kTimeLimitAdvice.end(), '\\'), 0);
    EXPECT_TRUE(kTimeLimitAdvice.starts_with("This wait/poll loop has no time limit. Wrap it in timeout N"));
}

TEST(BoundedWaitsCheck, SkipWrappers) {
    const struct {
        const char* command;
        bool bounded_in;
        const char* name;  // "-" for none
        std::size_t index;
        bool bounded;
    } cases[] = {
        {"sleep 1", false, "sleep", 0, false},
        {"/usr/bin/env -i FOO=1 /bin/sleep 1", false, "sleep", 3, false},
        {"FOO=1 _x=a=b sleep", false, "sleep", 2, false},
        {"1x=2 sleep", false, "1x=2", 0, false},
        {"=x sleep", false, "=x", 0, false},
        {"exec -a name nice -n 5 time -f x stdbuf -o L sleep 1", false, "sleep", 12, false},
        {"env -- -x", false, "-x", 2, false},
        {"timeout -k 5 --signal KILL 60 sleep", false, "sleep", 6, true},
        {"gtimeout -- 60 -x", false, "-x", 3, true},
        {"timeout", false, "-", 1, true},
        {"env", true, "-", 1, true},
        {"nohup setsid command builtin eval x", false, "eval", 4, false},
        {"env ''", false, "", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto tokens = shell::tokenize(c.command);
        const auto commands = shell::split_commands(tokens);
        ASSERT_EQ(commands.size(), 1u);
        const WrappedProgram program = skip_wrappers(commands[0].words, c.bounded_in);
        EXPECT_EQ(program.name.value_or("-"), c.name);
        EXPECT_EQ(program.index, c.index);
        EXPECT_EQ(program.bounded, c.bounded);
    }
}

// A mebibyte of each hostile shape is answered: with the verdict, or past the step bound with none.
TEST(BoundedWaitsCheck, HostileCommandsAreAnswered) {
    const std::size_t mib = 1 << 20;
    const auto repeated = [&](std::string_view piece, std::string_view tail = "") {
        std::string t;
        while (t.size() + tail.size() < mib) t += piece;
        return t + std::string(tail);
    };
    const struct {
        const char* name;
        std::string command;
        const char* verdict;
    } cases[] = {
        // Each unfinished loop walks to the end: past the bound, the text passes.
        {"loops without done", repeated("while "), "-"},
        {"loops without done, then one that sleeps", repeated("while ", "; sleep 1"), "limit"},
        {"nested substitutions", repeated("$("), "-"},
        {"here-documents fed to a shell", "bash " + repeated("<<E ") + "\n" + repeated("x\nE\n"), "-"},
        {"one word of quotes", repeated("''"), "-"},
        {"a long script with a loop at its end", repeated("echo hi; ", kLoop), "limit"},
        {"eval of eval", repeated("eval $(eval "), "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.command), c.verdict);
    }
}

TEST(BoundedWaitsCheck, HookReadsThePayloadsCommand) {
    using json::Value;
    EXPECT_EQ(bounded_waits_hook(Value{{"tool_input", {{"command", kLoop}}}}), std::string(kTimeLimitAdvice));
    EXPECT_EQ(bounded_waits_hook(Value{{"tool_input", {{"command", {"sh", "-c", kLoop}}}}}),
              std::string(kTimeLimitAdvice));
    EXPECT_EQ(bounded_waits_hook(Value{{"toolCall", {{"args", {{"CommandLine", kLoop}}}}}}),
              std::string(kTimeLimitAdvice));
    EXPECT_EQ(bounded_waits_hook(Value{{"tool_input", {{"command", "echo hi"}}}}), std::nullopt);
    EXPECT_EQ(bounded_waits_hook(Value{{"tool_input", {{"file_path", "/x"}}}}), std::nullopt);
    EXPECT_EQ(bounded_waits_hook(Value()), std::nullopt);
}

// The mode run as a process, as an agent CLI runs it.
std::string run_mode(const std::vector<std::string>& args, const std::string& input, int* code) {
    system::process::Command command;
    command.program = MORVELLAN_TEST_HOOK_MODES;
    command.args = args;
    command.stdout_stream = system::process::PipeStream{};
    command.stderr_stream = system::process::NullStream{};
    command.stdin_stream = system::process::PipeStream{};
    auto child = system::process::spawn(command);
    if (!child) return "spawn failed: " + child.error();
    system::process::CaptureOptions options;
    options.input = input;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);  // hang guard only
    auto capture = system::process::capture_output(*child, options);
    if (!capture || !capture->status || !capture->status->code) return "no exit";
    *code = *capture->status->code;
    return capture->out;
}

TEST(BoundedWaitsHookMode, AnswersAsTheAgentReadsIt) {
    const std::string loop = json::write_text(json::Value{{"tool_input", {{"command", kLoop}}}});
    const std::string bounded =
        json::write_text(json::Value{{"tool_input", {{"command", std::string("timeout 5 ") + kLoop}}}});
    const std::string deny = json::write_text(json::Value{{"hookSpecificOutput",
                                                           {{"hookEventName", "PreToolUse"},
                                                            {"permissionDecision", "deny"},
                                                            {"permissionDecisionReason", kTimeLimitAdvice}}}});
    const std::string gemini_deny = json::write_text(json::Value{{"decision", "deny"}, {"reason", kTimeLimitAdvice}});
    std::string not_utf8 = loop;
    not_utf8.insert(not_utf8.find("done"), "\xff");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string out;
    } cases[] = {
        {"claude refused", {"--hook", "boundedWaits", "claude"}, loop, deny},
        {"codex refused", {"--hook", "boundedWaits", "codex"}, loop, deny},
        {"claude allowed", {"--hook", "boundedWaits", "claude"}, bounded, ""},
        {"antigravity refused", {"--hook", "boundedWaits", "antigravity"}, loop, gemini_deny},
        {"gemini is the Antigravity form", {"--hook", "boundedWaits", "gemini"}, loop, gemini_deny},
        {"antigravity allowed", {"--hook", "boundedWaits", "antigravity"}, bounded, R"({"decision":"allow"})"},
        {"another hook name", {"--hook", "boundedwaits", "claude"}, loop, ""},
        {"no kind", {"--hook", "boundedWaits"}, loop, ""},
        {"no name", {"--hook"}, loop, ""},
        {"not a kind", {"--hook", "boundedWaits", "Claude"}, loop, ""},
        {"not UTF-8", {"--hook", "boundedWaits", "claude"}, not_utf8, ""},
        {"not JSON", {"--hook", "boundedWaits", "claude"}, kLoop, ""},
        {"empty", {"--hook", "boundedWaits", "claude"}, "", ""},
        {"8 MiB", {"--hook", "boundedWaits", "claude"}, std::string(8 << 20, '{'), ""},
        {"8 MiB for antigravity",
         {"--hook", "boundedWaits", "antigravity"},
         std::string(8 << 20, ' '),
         R"({"decision":"allow"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int code = -1;
        EXPECT_EQ(run_mode(c.args, c.input, &code), c.out);
        EXPECT_EQ(code, 0);
    }
}

}  // namespace
}  // namespace morvellan_server::plugins::builtin::bounded_waits
