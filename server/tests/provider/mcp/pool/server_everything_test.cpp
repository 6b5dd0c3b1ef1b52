// The client against the real reference server (server-everything over stdio).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/api/config/folder.h"
#include "provider/api/config/keys.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/pool/client.h"
#include "support/peers.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

using namespace std::chrono_literals;

const CancelCheck kNever;

config::McpServer everything(const std::filesystem::path& program) {
    config::McpServer server;
    server.command = program.string();
    server.args = {"stdio"};
    const std::filesystem::path dir = morvellan_test::test_dir();
    server.env = {{"TMPDIR", dir.string()},
                  {"npm_config_cache", (dir / "npm-cache").string()},
                  {"MORVELLAN_TEST_MARK", morvellan_test::test_marker()}};
    return server;
}

std::string text_of(const json::Value& result) { return result["content"][0]["text"].get<std::string>(); }

TEST(McpServerEverything, ConnectListsItsToolsAndCalls) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    auto client = connect(everything(program), std::make_shared<NotificationSubscribers>());
    ASSERT_TRUE(client) << client.error();
    McpClient& c = **client;
    std::vector<std::string> names;
    for (const ListedTool& tool : c.tools) {
        names.push_back(tool.name);
        EXPECT_FALSE(tool.input_schema.contains("$schema")) << tool.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "get-annotated-message", "get-env", "get-resource-links",
                                               "get-resource-reference", "get-structured-content", "get-sum",
                                               "get-tiny-image", "gzip-file-as-resource", "toggle-simulated-logging",
                                               "toggle-subscriber-updates", "trigger-long-running-operation",
                                               "simulate-research-query"}));
    EXPECT_TRUE(c.tools[0].read_only);
    EXPECT_FALSE(c.tools[8].read_only);
    EXPECT_EQ(c.initialize_result["protocolVersion"], "2025-06-18");
    // Ids 1 and 2 went to the handshake and the one page.
    EXPECT_EQ(c.next_id.load(), 3u);

    auto echo = request(c, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "héllo"}}}}, 30s, kNever);
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(text_of(*echo), "Echo: héllo");
    auto unknown = request(c, "tools/call", {{"name", "nope"}, {"arguments", json::Value::object()}}, 30s, kNever);
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ((*unknown)["isError"], true);
    EXPECT_EQ(request(c, "no/such/method", nullptr, 30s, kNever).error().find("Method not found") != std::string::npos,
              true);
}

TEST(McpServerEverything, ALongCallStopsAtTheCancelCheckOrTheLimit) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    auto client = connect(everything(program), std::make_shared<NotificationSubscribers>());
    ASSERT_TRUE(client) << client.error();
    const json::Value long_call = {{"name", "trigger-long-running-operation"},
                                   {"arguments", {{"duration", 60}, {"steps", 2}}}};
    std::atomic<int> steps{0};
    EXPECT_EQ(request(**client, "tools/call", long_call, 600s, [&] { return ++steps >= 3; }).error(),
              "The turn was stopped");
    EXPECT_EQ(steps.load(), 3);
    EXPECT_EQ(request(**client, "tools/call", long_call, 1s, kNever).error(), "The MCP server did not answer in 1 s");
    // The server takes the cancel notices in its stride.
    EXPECT_TRUE(
        request(**client, "tools/call", {{"name", "get-sum"}, {"arguments", {{"a", 1}, {"b", 2}}}}, 30s, kNever));
}

TEST(McpServerEverything, TheServerSeesItsEnvironment) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    config::McpServer server = everything(program);
    server.env["MY_SETTING"] = "v=1 é";
    server.env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/mcp-test-path";
    auto client = connect(server, std::make_shared<NotificationSubscribers>());
    ASSERT_TRUE(client) << client.error();
    auto env =
        request(**client, "tools/call", {{"name", "get-env"}, {"arguments", json::Value::object()}}, 30s, kNever);
    ASSERT_TRUE(env) << env.error();
    auto vars = json::parse(text_of(*env));
    ASSERT_TRUE(vars);
    EXPECT_EQ((*vars)["MY_SETTING"], "v=1 é");
    EXPECT_EQ((*vars)["PATH"], "/usr/local/bin:/usr/bin:/bin:/mcp-test-path");
}

TEST(McpServerEverything, ALaunchCopyCarriesTheStoredSecret) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    // No keyring in the test process: the key store keeps the secret in its file.
    ASSERT_TRUE(api::config::set_config_folder(morvellan_test::test_dir() / "config"));
    ASSERT_TRUE(
        api::config::store_key(config::secrets_key("everything"),
                               config::secrets_text({.env = {{"SERVER_TOKEN", "s3cr\u00e9t"}}, .headers = {}})));
    config::McpServer stored = everything(program);
    stored.env["SERVER_TOKEN"] = "";
    auto client = connect(config::launch_copy("everything", stored), std::make_shared<NotificationSubscribers>());
    ASSERT_TRUE(client) << client.error();
    auto env =
        request(**client, "tools/call", {{"name", "get-env"}, {"arguments", json::Value::object()}}, 30s, kNever);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ((*json::parse(text_of(*env)))["SERVER_TOKEN"], "s3cr\u00e9t");
}

TEST(McpServerEverything, NothingOutlivesAKilledApplication) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t app = ::fork();
    if (app == 0) {
        ::close(ready[0]);
        auto client = connect(everything(program), std::make_shared<NotificationSubscribers>());
        const char byte = client ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    ASSERT_FALSE(morvellan_test::marked_processes(morvellan_test::test_marker()).empty());
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::pool
