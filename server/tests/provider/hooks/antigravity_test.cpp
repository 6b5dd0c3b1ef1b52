#include "provider/hooks/antigravity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "json/value.h"
#include "provider/hooks/commands.h"
#include "provider/hooks/hook_cases.h"
#include "provider/mcp/relay/relay_info.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::hooks {
namespace {

namespace fs = std::filesystem;
using types::AgentHook;
using types::AgentKind;
using types::HookEvent;

class AntigravityHooks : public ::testing::Test {
protected:
    void TearDown() override { mcp::relay::set_relay_info(std::nullopt); }
    std::optional<fs::path> hooks_dir(const std::vector<AgentHook>& hooks, const std::optional<std::string>& prompt) {
        return antigravity_hooks_dir_in(launch, hooks, prompt);
    }
    static std::string quoted(const std::vector<std::string>& args) {
        std::string text;
        json::append_quoted(text, *self_command(AgentKind::Antigravity, args));
        return text;
    }
    fs::path cache = morvellan_test::test_dir() / "cache";
    fs::path launch = cache / "launch/antigravity";
};

TEST(Fnv1a, StandardVectors) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST_F(AntigravityHooks, NoPromptNoRelayNoPluginsGivesNoFolder) {
    EXPECT_EQ(hooks_dir({}, std::nullopt), std::nullopt);
    EXPECT_EQ(hooks_dir({}, " \n\t"), std::nullopt);
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(AntigravityHooks, GoldenBytesAndTheirHashName) {
    mcp::relay::set_relay_info(mcp::relay::RelayInfo{1, "t"});
    const std::vector<AgentHook> hooks = {command_hook(HookEvent::PostToolUse, "post", "Write"),
                                          command_hook(HookEvent::SessionStart, "start", "ignored"),
                                          command_hook(HookEvent::Stop, "never")};
    const auto folder = hooks_dir(hooks, "Be brief.");
    ASSERT_TRUE(folder);
    const std::string expected =
        "{\n"
        "  \"morvellan-posttooluse-0\": {\n"
        "    \"PostToolUse\": [\n"
        "      {\n"
        "        \"hooks\": [\n"
        "          {\n"
        "            \"command\": \"post\",\n"
        "            \"timeout\": 5,\n"
        "            \"type\": \"command\"\n"
        "          }\n"
        "        ],\n"
        "        \"matcher\": \"Write\"\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"morvellan-pretooluse-0\": {\n"
        "    \"PreToolUse\": [\n"
        "      {\n"
        "        \"hooks\": [\n"
        "          {\n"
        "            \"command\": " +
        quoted({"--permission-hook", "antigravity"}) +
        ",\n"
        "            \"timeout\": 86400,\n"
        "            \"type\": \"command\"\n"
        "          }\n"
        "        ],\n"
        "        \"matcher\": \"*\"\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"morvellan-sessionstart-0\": {\n"
        "    \"SessionStart\": [\n"
        "      {\n"
        "        \"command\": " +
        quoted({"--system-prompt-hook"}) +
        ",\n"
        "        \"type\": \"command\"\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"morvellan-sessionstart-1\": {\n"
        "    \"SessionStart\": [\n"
        "      {\n"
        "        \"command\": \"start\",\n"
        "        \"timeout\": 5,\n"
        "        \"type\": \"command\"\n"
        "      }\n"
        "    ]\n"
        "  }\n"
        "}";
    const fs::path file = *folder / ".agents/hooks.json";
    EXPECT_EQ(morvellan_test::read_file(file), expected);
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a_64(expected)));
    EXPECT_EQ(*folder, cache / "launch/antigravity" / name);
}

TEST_F(AntigravityHooks, SystemPromptOnly) {
    const auto folder = hooks_dir({}, "  x");
    ASSERT_TRUE(folder);
    EXPECT_EQ(morvellan_test::read_file(*folder / ".agents/hooks.json"),
              "{\n  \"morvellan-sessionstart-0\": {\n    \"SessionStart\": [\n      {\n        \"command\": " +
                  quoted({"--system-prompt-hook"}) + ",\n        \"type\": \"command\"\n      }\n    ]\n  }\n}");
}

TEST_F(AntigravityHooks, ElevenGroupsSortAsTexts) {
    std::vector<AgentHook> hooks;
    for (int i = 0; i <= 10; ++i) hooks.push_back(command_hook(HookEvent::PreToolUse, "c" + std::to_string(i)));
    const auto bytes = antigravity_hooks_file(hooks, std::nullopt, true);
    ASSERT_TRUE(bytes);
    std::vector<std::string> names;
    MV_ASSERT_OK_AND_ASSIGN(const json::OrderedValue parsed, json::parse_ordered(*bytes));
    for (const auto& [name, value] : parsed.items()) names.push_back(name);
    std::vector<std::string> expected;
    for (const char* index : {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}) {
        expected.push_back(std::string("morvellan-pretooluse-") + index);
    }
    EXPECT_EQ(names, expected);
    // Index 10 holds the eleventh hook, whole.
    EXPECT_EQ(parsed.at("morvellan-pretooluse-10").at("PreToolUse").at(0).at("hooks").at(0).at("command"), "c10");
}

TEST_F(AntigravityHooks, SameHooksTwiceNoRewriteChangedOnDiskRewritten) {
    const std::vector<AgentHook> hooks = {command_hook(HookEvent::PreToolUse, "x")};
    const auto first = hooks_dir(hooks, std::nullopt);
    ASSERT_TRUE(first);
    const fs::path file = *first / ".agents/hooks.json";
    const std::string bytes = morvellan_test::read_file(file);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(hooks_dir(hooks, std::nullopt), first);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic write would have put a new file in place

    morvellan_test::write_file(file, "changed");
    EXPECT_EQ(hooks_dir(hooks, std::nullopt), first);
    EXPECT_EQ(morvellan_test::read_file(file), bytes);
}

TEST_F(AntigravityHooks, PermissionHookNeedsFoldersAndRelay) {
    mcp::relay::set_relay_info(mcp::relay::RelayInfo{1, "t"});
    EXPECT_EQ(antigravity_hooks_file({}, std::nullopt, false), std::nullopt);
    auto bytes = antigravity_hooks_file({}, std::nullopt, true);
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->find("\"morvellan-pretooluse-0\""), std::string::npos);
    EXPECT_EQ(bytes->find("\"t\""), std::string::npos);  // the token stays out of the file
}

TEST_F(AntigravityHooks, UnwritableGivesNone) {
    // A file where the launch folder should be.
    morvellan_test::write_file(cache / "launch", "not a folder");
    EXPECT_EQ(hooks_dir({command_hook(HookEvent::PreToolUse, "x")}, std::nullopt), std::nullopt);
}

TEST_F(AntigravityHooks, TwoLaunchesAtOnceBothGetTheFolder) {
    const std::vector<AgentHook> hooks = {command_hook(HookEvent::PostToolUse, "race")};
    std::optional<fs::path> a;
    std::optional<fs::path> b;
    std::thread one([&] { a = hooks_dir(hooks, "p"); });
    std::thread two([&] { b = hooks_dir(hooks, "p"); });
    one.join();
    two.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace morvellan_server::provider::hooks
