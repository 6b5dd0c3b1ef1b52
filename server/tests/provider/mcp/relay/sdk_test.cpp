// The real MCP SDK client (its stdio transport) talking through this binary's "--mcp-proxy" to
// the relay: the program's own server for a chat, and a real pool server with progress.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/tools/describe/catalogue.h"
#include "provider/mcp/relay/relay_support.h"
#include "provider/mcp/relay/sdk_client.h"
#include "support/peers.h"
#include "system/process/process.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

using morvellan_test::peers_dir;
using morvellan_test::SdkClient;

TEST(McpRelaySdk, TheOwnServerForAChat) {
    MV_REQUIRE_PEER(everything, "mcp-server-everything");
    const std::filesystem::path peers = peers_dir(everything);
    ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk/package.json"));
    morvellan_test::start_relay();
    const json::Value steps = json::Value::array(
        {{{"op", "list"}},
         {{"op", "call"}, {"name", "request_secret"}, {"arguments", {{"label", "GitHub token"}, {"reason", "r"}}}},
         {{"op", "wait"}},
         {{"op", "call"}, {"name", "request_secret"}, {"arguments", {{"label", "GitHub token"}, {"reason", "r"}}}},
         {{"op", "resources"}}});
    SdkClient client(peers, {relay_file_path().string(), "morvellan", "chat-7"}, steps);
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.next(), json::Value({{"version", {{"name", "morvellan"}, {"version", "26.11.10"}}}}));
    const json::Value listed = client.next();
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"]["tools"].size(), 1u);
    EXPECT_EQ(listed["ok"]["tools"][0]["name"], "request_secret");
    EXPECT_EQ(listed["ok"]["tools"][0]["inputSchema"], harness::tools::describe::request_secret_tool());
    EXPECT_EQ(
        client.next()["ok"],
        json::Value({{"content", {{{"text", "Morvellan is still starting"}, {"type", "text"}}}}, {"isError", true}}));
    morvellan_test::register_test_tool_handler();
    client.go();
    EXPECT_EQ(client.next(), json::Value({{"waited", true}}));
    EXPECT_EQ(client.next()["ok"]["content"][0]["text"],
              "chat-7:request_secret:{\"label\":\"GitHub token\",\"reason\":\"r\"}");
    EXPECT_EQ(client.next(),
              json::Value({{"error", "MCP error -32603: Morvellan's own server does not answer resources/list"}}));
    EXPECT_EQ(client.finish(), 0);
}

TEST(McpRelaySdk, APoolServerWithProgress) {
    MV_REQUIRE_PEER(everything, "mcp-server-everything");
    morvellan_test::start_relay();
    config::McpServer server;
    server.command = everything.string();
    server.args = {"stdio"};
    server.env = {{"TMPDIR", morvellan_test::test_dir().string()},
                  {"MORVELLAN_TEST_MARK", morvellan_test::test_marker()}};
    morvellan_test::pool_servers({{"everything", server}});
    const json::Value steps =
        json::Value::array({{{"op", "call"}, {"name", "echo"}, {"arguments", {{"message", "héllo"}}}},
                            {{"op", "call"},
                             {"name", "trigger-long-running-operation"},
                             {"arguments", {{"duration", 1}, {"steps", 2}}},
                             {"progress", true}}});
    SdkClient client(peers_dir(everything), {relay_file_path().string(), "everything"}, steps);
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.next()["version"]["name"], "mcp-servers/everything");
    EXPECT_EQ(client.next()["ok"]["content"][0]["text"], "Echo: héllo");
    const json::Value long_run = client.next();
    ASSERT_TRUE(long_run.contains("ok")) << long_run.dump();
    // The SDK takes a progress only under the token it chose: the first step's came back under it. (The
    // SDK may drop the last step's, which the server sends just before its answer, even without the
    // relay.)
    ASSERT_FALSE(long_run["progress"].empty()) << long_run.dump();
    EXPECT_EQ(long_run["progress"][0], json::Value::parse(R"({"progress":1,"total":2})")) << long_run.dump();
    EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::relay
