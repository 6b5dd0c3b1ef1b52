#include "entry/entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace morvellan::entry {
namespace {

// Each mode answers with a code of its own, the desktop with 100, so the code tells who ran.
std::vector<HelperMode> recording_modes(std::vector<std::string>& ran) {
    std::vector<HelperMode> modes;
    int code = 3;
    for (const std::string_view flag : kHelperFlags) {
        modes.push_back({flag, [&ran, flag, code](int, char**) {
                             ran.emplace_back(flag);
                             return code;
                         }});
        code += 10;
    }
    return modes;
}

int run_with(std::vector<std::string> args, std::vector<std::string>& ran) {
    args.insert(args.begin(), "morvellan");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto modes = recording_modes(ran);
    return dispatch(static_cast<int>(args.size()), argv.data(), modes, [&ran] {
        ran.emplace_back("desktop");
        return 100;
    });
}

TEST(Entry, FlagTable) {
    const struct {
        std::vector<std::string> args;
        const char* runs;
        int code;
    } cases[] = {
        {{"--opencode-bridge"}, "--opencode-bridge", 3},
        {{"--api-bridge", "--hook"}, "--api-bridge", 13},
        {{"--permission-hook", "claude"}, "--permission-hook", 23},
        {{"--system-prompt-hook"}, "--system-prompt-hook", 33},
        {{"--hook", "--api-bridge"}, "--hook", 43},
        {{"--mcp-proxy"}, "--mcp-proxy", 53},
        {{}, "desktop", 100},
        {{"other", "--hook"}, "desktop", 100},
        {{"--Hook"}, "desktop", 100},
        {{"--API-BRIDGE"}, "desktop", 100},
        {{"--hook="}, "desktop", 100},
        {{" --hook"}, "desktop", 100},
        {{""}, "desktop", 100},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ran;
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(run_with(c.args, ran), c.code) << label;
        EXPECT_EQ(ran, std::vector<std::string>{c.runs}) << label;
    }
}

struct Outcome {
    int code;
    std::string output;
};

Outcome run_binary(const std::string& args, const std::string& env = "", const std::string& input = "</dev/null") {
    const std::string command = env + " " + std::string(MORVELLAN_DESKTOP_BINARY) + " " + args + " 2>&1 " + input;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Entry, HookRunsItsOwnMode) {
    // The bounded-waits hook refuses a loop with no time limit, lets a bounded one run, and answers
    // nothing to a name it does not know; every run exits 0.
    const std::string loop = R"('{"tool_input":{"command":"while true; do sleep 1; done"}}')";
    const std::string bounded = R"('{"tool_input":{"command":"timeout 5 while true; do sleep 1; done"}}')";
    const auto refused = run_binary("--hook boundedWaits claude", "printf %s " + loop + " |", "");
    EXPECT_EQ(refused.code, 0);
    EXPECT_NE(refused.output.find(R"("permissionDecision":"deny","permissionDecisionReason":"This wait/poll loop)"),
              std::string::npos)
        << refused.output;
    const std::pair<const char*, const std::string*> quiet_cases[] = {
        {"--hook boundedWaits claude", &bounded}, {"--hook other claude", &loop}, {"--hook", &loop}};
    for (const auto& [args, input] : quiet_cases) {
        const auto quiet = run_binary(args, "printf %s " + *input + " |", "");
        EXPECT_EQ(quiet.code, 0) << args;
        EXPECT_EQ(quiet.output, "") << args;
    }
}

TEST(Entry, McpProxyRunsItsOwnMode) {
    const auto outcome = run_binary("--mcp-proxy");
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.output, "Usage: --mcp-proxy <relay file> <server> [thread]\n");
}

TEST(Entry, OpenCodeBridgeRunsItsOwnMode) {
    // No turn on its input: its one error line and exit 1, whatever follows the flag.
    const auto outcome = run_binary("--opencode-bridge --hook");
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.output, R"({"message":"The OpenCode bridge got no turn","type":"bridge.error"})"
                              "\n");
}

TEST(Entry, SystemPromptHookRunsItsOwnMode) {
    const auto outcome = run_binary("--system-prompt-hook --hook", "MORVELLAN_SYSTEM_PROMPT='be brief'");
    EXPECT_EQ(outcome.code, 0);
    EXPECT_NE(outcome.output.find("be brief"), std::string::npos) << outcome.output;
}

TEST(Entry, PermissionHookRunsItsOwnMode) {
    // No relay variable: the call runs unchecked, in each CLI's form.
    const auto antigravity = run_binary("--permission-hook antigravity", "env -u MORVELLAN_PERMISSION_HOOK");
    EXPECT_EQ(antigravity.code, 0);
    EXPECT_EQ(antigravity.output, R"({"decision":"allow"})");
    const auto claude = run_binary("--permission-hook claude", "env -u MORVELLAN_PERMISSION_HOOK");
    EXPECT_EQ(claude.code, 0);
    EXPECT_EQ(claude.output, "");
    // A variable naming no relay refuses a call it can read: here the empty input, unreadable.
    const auto refused = run_binary("--permission-hook codex", "MORVELLAN_PERMISSION_HOOK='{}'");
    EXPECT_EQ(refused.code, 0);
    EXPECT_NE(refused.output.find("could not read this call"), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace morvellan::entry
