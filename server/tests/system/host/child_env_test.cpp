#include "system/host/child_env.h"

#include <gtest/gtest.h>

#include <map>

namespace morvellan_server::system::host {
namespace {

using process::EnvChange;

const std::vector<EnvChange> always = {
    {"APPDIR", std::nullopt}, {"APPIMAGE", std::nullopt}, {"ARGV0", std::nullopt}, {"OWD", std::nullopt}};

std::vector<EnvChange> with_always(std::vector<EnvChange> before, std::vector<EnvChange> after = {}) {
    before.insert(before.end(), always.begin(), always.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

TEST(ChildEnvironment, RemovesTracesOfAnApplicationImageAndOfClaudeCode) {
    struct Case {
        const char* label;
        EnvBlock environment;
        std::vector<EnvChange> expected;
    };
    const std::vector<Case> cases = {
        {"image folders leave PATH; APPDIR matches itself; the prefix test is on bytes",
         {{"APPDIR", "/tmp/app"},
          {"PATH", "/tmp/app/usr/bin:/usr/bin::/home/u/.mount_abc/bin:/opt/bin"},
          {"HOME", "/home/u"},
          {"TOOLS", "/tmp/application/bin:/x"}},
         with_always({{"APPDIR", std::nullopt}, {"PATH", "/usr/bin:/opt/bin"}, {"TOOLS", "/x"}})},
        {"a mount folder alone removes the variable; components split on / only",
         {{"LIB", "/tmp/.mount_x/lib"},
          {"WIN", "C:\\tmp\\.mount_x"},
          {"SHORT", "/a/.mount/b"},
          {"BARE", "/a/.mount_/b"}},
         with_always({{"LIB", std::nullopt}, {"BARE", std::nullopt}})},
        {"nothing foreign gives only the four removals",
         {{"PATH", "/usr/bin:/bin"}, {"APPDIR", ""}, {"EMPTY", ""}},
         with_always({})},
        {"invalid bytes are replaced in what stays",
         {{"MIXED", "\xff/bin:/tmp/.mount_a"}},
         with_always({{"MIXED", "\xEF\xBF\xBD/bin"}})},
        {"inside Claude Code its own variables go, in the order of the environment",
         {{"CLAUDE_CODE_ENTRYPOINT", "cli"},
          {"CLAUDECODE", "1"},
          {"CLAUDE_CODE_USE_BEDROCK", "1"},
          {"CLAUDE_CODE_OAUTH_TOKEN", "token"},
          {"CLAUDE_AGENT_SDK_VERSION", "1.0"},
          {"CLAUDE_PID", "42"},
          {"CLAUDE_EFFORT", "high"},
          {"CLAUDE_CONFIG_DIR", "/c"}},
         with_always({}, {{"CLAUDE_CODE_ENTRYPOINT", std::nullopt},
                          {"CLAUDECODE", std::nullopt},
                          {"CLAUDE_AGENT_SDK_VERSION", std::nullopt},
                          {"CLAUDE_PID", std::nullopt},
                          {"CLAUDE_EFFORT", std::nullopt}})},
        {"outside Claude Code they stay",
         {{"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_AGENT_SDK_VERSION", "1.0"}, {"CLAUDE_PID", "42"}},
         with_always({})},
    };
    for (const Case& c : cases) EXPECT_EQ(child_environment(c.environment), c.expected) << c.label;
}

TEST(ExpandEnvRefs, ReplacesOnlyKnownNames) {
    const std::map<std::string, std::string, std::less<>> known = {
        {"SystemRoot", "C:\\Windows"}, {"A", "x"}, {"B", "y"}, {"LOOP", "%A%"}};
    const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = known.find(name);
        if (it == known.end()) return std::nullopt;
        return it->second;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%SystemRoot%\\bin;%NOPE%;100%%", "C:\\Windows\\bin;%NOPE%;100%%"},
        {"50% off", "50% off"},
        {"%A%%B%", "xy"},
        {"%LOOP%", "%A%"},  // a value is not expanded again
        {"%%A%", "%%A%"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(expand_env_refs(text, lookup), expected) << text;
}

}  // namespace
}  // namespace morvellan_server::system::host
