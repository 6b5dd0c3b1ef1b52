// The MCP server list commands driven through morvellan-headless, on the shell's own files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "provider/mcp/tool_server.h"
#include "shell/headless/client.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

fs::path mcp_folder() { return fs::path(std::getenv("HOME")) / ".config/morvellan/mcp"; }

const Json* listed(const Json& list, const std::string& name) {
    for (const Json& entry : list) {
        if (entry["name"] == name) return &entry;
    }
    return nullptr;
}

// Waits (bounded, as a hang guard) until the server lists with a settled status.
Json settled(HeadlessClient& shell, const std::string& name) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        Json list = shell.ok("list_mcp_servers");
        const Json* entry = listed(list, name);
        if ((entry && (*entry)["status"] != "starting") || std::chrono::steady_clock::now() > guard)
            return entry ? *entry : Json();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(HeadlessMcp, SaveListBudgetRestartAndRemove) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const morvellan_server::provider::mcp::config::McpServer local = morvellan_test::tool_server({{"look", true}});
    Json stdio_server = {{"command", *local.command}, {"args", local.args}, {"env", local.env}};
    stdio_server["env"]["SECRET_ONE"] = "s3cret";
    EXPECT_EQ(shell.ok("save_mcp_server", {{"name", "local"}, {"previous", nullptr}, {"server", stdio_server}}),
              Json(nullptr));
    const Json remote = {{"url", "http://127.0.0.1:1/mcp?key=q"}, {"headers", {{"Authorization", "Bearer tok"}}}};
    EXPECT_EQ(shell.ok("save_mcp_server", {{"name", "remote"}, {"server", remote}}), Json(nullptr));

    const Json ready = settled(shell, "local");
    EXPECT_EQ(ready["status"], "ready");
    EXPECT_EQ(ready["tools"], Json::parse(R"([{"name":"look","description":"about look"}])"));
    EXPECT_EQ(ready["env"]["SECRET_ONE"], "");
    EXPECT_EQ(ready["env"]["TOOLS"], "");
    EXPECT_EQ(ready["file"], (mcp_folder() / "local.json").string());
    const Json failed = settled(shell, "remote");
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["headers"]["Authorization"], "");
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Could not reach http://127.0.0.1:1/mcp: "))
        << failed.dump();
    EXPECT_EQ(failed.dump().find("tok"), std::string::npos);
    EXPECT_EQ(failed["error"].get<std::string>().find("key=q"), std::string::npos);
    EXPECT_EQ(morvellan_test::read_file(mcp_folder() / "remote.json").find("Bearer"), std::string::npos);

    const Json budget = shell.ok("mcp_tool_budget");
    // 128 less the 14 built-in tools of a turn without computer use.
    EXPECT_EQ(budget, Json(114));

    EXPECT_EQ(shell.ok("restart_mcp_server", {{"name", "local"}}), Json(nullptr));
    EXPECT_EQ(settled(shell, "local")["status"], "ready");
    EXPECT_EQ(shell.ok("remove_mcp_server", {{"name", "remote"}}), Json(nullptr));
    EXPECT_EQ(listed(shell.ok("list_mcp_servers"), "remote"), nullptr);
    EXPECT_FALSE(fs::exists(mcp_folder() / "remote.json"));

    const struct {
        const char* command;
        Json args;
        std::string error;
    } refused[] = {
        {"save_mcp_server",
         {{"name", "x"}, {"server", {{"url", 5}}}},
         "invalid args `server` for command `save_mcp_server`: "},
        {"save_mcp_server",
         {{"name", "x"}, {"previous", "../x"}, {"server", remote}},
         "The name cannot start with a dot or have any of / \\ : * ? \" < > |"},
        {"remove_mcp_server", {{"name", "a/b"}}, "The name cannot start with a dot or have any of / \\ : * ? \" < > |"},
        {"restart_mcp_server", {{"name", ".."}}, "The name cannot start with a dot or have any of / \\ : * ? \" < > |"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        const Json answer = shell.call(c.command, c.args);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << answer.dump();
    }
    EXPECT_EQ(shell.ok("remove_mcp_server", {{"name", "local"}}), Json(nullptr));
    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
    // No MCP server process outlives the shell.
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), std::chrono::seconds(30)),
              std::vector<pid_t>{});
}

TEST(HeadlessMcp, TheServerListRefusesBadDefinitionsSavesInPlaceAndRenames) {
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const std::string rule = "The name cannot start with a dot or have any of / \\ : * ? \" < > |";
    const Json remote = {{"url", "https://127.0.0.1:1/mcp"}, {"disabled", true}};
    const struct {
        Json args;
        std::string error;
    } refused[] = {
        {{{"name", "   "}, {"server", remote}}, "Give the server a name"},
        {{{"name", ".hidden"}, {"server", remote}}, rule},
        {{{"name", "a/b"}, {"server", remote}}, rule},
        {{{"name", "x"}, {"server", Json::object()}}, "Give a command or a URL"},
        {{{"name", "x"}, {"server", {{"command", "  "}}}}, "Give a command or a URL"},
        {{{"name", "x"}, {"server", {{"url", "ftp://127.0.0.1/mcp"}}}}, "The URL must start with http:// or https://"},
    };
    for (const auto& c : refused) EXPECT_EQ(shell.call("save_mcp_server", c.args)["error"], c.error) << c.args.dump();
    EXPECT_FALSE(fs::exists(mcp_folder()) && !fs::is_empty(mcp_folder()));

    EXPECT_EQ(shell.ok("save_mcp_server", {{"name", "one"}, {"server", remote}}), Json(nullptr));
    EXPECT_EQ(shell.ok("save_mcp_server", {{"name", "one"}, {"previous", "one"}, {"server", remote}}), Json(nullptr));
    EXPECT_TRUE(fs::exists(mcp_folder() / "one.json"));
    EXPECT_EQ(shell.ok("save_mcp_server", {{"name", "two"}, {"previous", "one"}, {"server", remote}}), Json(nullptr));
    EXPECT_FALSE(fs::exists(mcp_folder() / "one.json"));
    EXPECT_TRUE(fs::exists(mcp_folder() / "two.json"));
    EXPECT_EQ(shell.ok("remove_mcp_server", {{"name", "never-saved"}}), Json(nullptr));
    EXPECT_EQ(shell.ok("restart_mcp_server", {{"name", "never-saved"}}), Json(nullptr));
    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
}

}  // namespace
}  // namespace morvellan::shell::headless
