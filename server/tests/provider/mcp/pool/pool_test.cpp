// The pool: which tools a turn of the built-in agent is offered and under which names, the tool
// budget, the answer text of a call, a dead server's one restart, and syncs racing restarts.
#include "provider/mcp/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "json/value.h"
#include "provider/api/config/folder.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/server_list.h"
#include "provider/mcp/pool/api_turn_tools.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/stdio/stdio.h"
#include "provider/mcp/tool_server.h"
#include "support/count.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

using namespace std::chrono_literals;
using morvellan_test::tool_server;

const CancelCheck kNever;
constexpr auto kHangGuard = 60s;

void use_test_folders() {
    ASSERT_TRUE(api::config::set_config_folder(morvellan_test::test_dir() / "config"));
    config::set_config_folder(morvellan_test::test_dir() / "config");
}

void save(const std::string& name, const config::McpServer& server) {
    MV_ASSERT_OK(config::save_server(name, std::nullopt, server));
}

std::shared_ptr<PoolEntry> entry_of(const std::string& name) {
    PoolGuard pool = lock_pool();
    auto found = pool.map.find(name);
    return found == pool.map.end() ? nullptr : found->second;
}

std::vector<std::string> names(const std::vector<McpTool>& tools) {
    std::vector<std::string> out;
    for (const McpTool& tool : tools) out.push_back(tool.name);
    return out;
}

TEST(McpPool, NamesTheModelSees) {
    const std::string s56(56, 's');
    const struct {
        std::string server, tool, name;
    } cases[] = {
        {"files.local", "read file", "mcp__files_local__read_file"},
        {"caf\u00e9", "r\u00e9sum\u00e9-2", "mcp__caf___r_sum_-2"},
        {"a.b", "x", "mcp__a_b__x"},
        {"a_b", "x", "mcp__a_b__x"},
        {s56, "tool", "mcp__" + s56 + "__t"},
        {s56 + "s", "tool", "mcp__" + s56 + "s__"},
        {"\xf0\x9f\x98\x80", "\xff", "mcp" + std::string(6, '_')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.tool);
        EXPECT_EQ(model_tool_name(c.server, c.tool), c.name);
        EXPECT_LE(model_tool_name(c.server, c.tool).size(), kMaxToolNameBytes);
    }
}

TEST(McpPool, TheBudgetIsWhatTheBuiltInToolsLeave) {
    const auto of = [](std::size_t n) { return json::Value(std::vector<json::Value>(n, json::Value::object())); };
    EXPECT_EQ(mcp_tool_budget(of(14)), 114u);
    EXPECT_EQ(mcp_tool_budget(of(20)), 108u);
    EXPECT_EQ(mcp_tool_budget(of(127)), 1u);
    EXPECT_EQ(mcp_tool_budget(of(128)), 0u);
    EXPECT_EQ(mcp_tool_budget(of(300)), 0u);
    EXPECT_EQ(mcp_tool_budget(json::Value::object()), 128u);
    // The built-in catalogue outside plan mode: 14 definitions, 20 with computer use.
    namespace cu = harness::tools::computer_use_switch;
    const bool was = cu::computer_use_enabled();
    cu::set_computer_use_enabled(false);
    EXPECT_EQ(mcp_tool_budget(), 114u);
    cu::set_computer_use_enabled(true);
    EXPECT_EQ(mcp_tool_budget(), 108u);
    cu::set_computer_use_enabled(was);
}

TEST(McpPool, ACallsAnswerText) {
    const struct {
        const char* name;
        const char* result;
        ToolOutput output;
    } cases[] = {
        {"text then an image",
         R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}]})",
         {false, "a\n(image content left out)"}},
        {"structured content when no text",
         R"({"content":[],"structuredContent":{"b":1,"a":[2]}})",
         {false, R"({"a":[2],"b":1})"}},
        {"isError as a string", R"({"content":[{"type":"text","text":"t"}],"isError":"true"})", {false, "t"}},
        {"isError", R"({"content":[{"type":"text","text":"bad"}],"isError":true})", {true, "bad"}},
        {"two items without a type", R"({"content":[{},{"text":"x"}]})", {false, "\n"}},
        {"resources",
         R"({"content":[{"type":"resource","resource":{"text":"inside","uri":"u"}},
            {"type":"resource","resource":{"uri":"file:///r"}},{"type":"resource","resource":{"uri":5}},
            {"type":"resource_link","uri":"file:///l"},{"type":"text","text":7}]})",
         {false, "inside\n(resource file:///r)\n(resource )\n(resource file:///l)\n"}},
        {"no content at all", R"({"structuredContent":null})", {false, ""}},
        {"content not a list", R"({"content":"x","structuredContent":[1]})", {false, "[1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = json::parse(c.result);
        ASSERT_TRUE(result);
        EXPECT_EQ(tool_output(*result), c.output);
    }
}

TEST(McpPool, ATurnIsOfferedTheToolsOfReadyCurrentServers) {
    use_test_folders();
    const std::string s57(57, 'n');
    save("files.local", tool_server({{"read file", true}, {"write", false}, {"hidden", true}}));
    save("a.b", tool_server({{"x", true}}));
    save("a_b", tool_server({{"x", true}, {"y", false}}));
    save(s57, tool_server({{"first", true}, {"second", true}}));
    config::McpServer off = tool_server({{"never", true}});
    off.disabled = true;
    save("off", off);
    config::McpServer withheld = tool_server({{"read file", true}, {"write", false}, {"hidden", true}});
    withheld.disabledTools = {"hidden"};
    // Only the list record's withheld tools change: the running server stays.
    ASSERT_TRUE(wait_for_syncs(kHangGuard));
    const std::shared_ptr<PoolEntry> before = entry_of("files.local");
    save("files.local", withheld);
    ASSERT_TRUE(wait_for_syncs(kHangGuard));
    EXPECT_EQ(entry_of("files.local"), before);
    EXPECT_EQ(entry_of("off"), nullptr);

    const std::vector<McpTool> tools = api_turn_tools(false, false);
    EXPECT_EQ(names(tools), (std::vector<std::string>{"mcp__a_b__x", "mcp__a_b__y", "mcp__files_local__read_file",
                                                      "mcp__files_local__write", "mcp__" + s57 + "__"}));
    ASSERT_EQ(tools.size(), 5u);
    // The first holder of a name keeps it: a.b before a_b.
    EXPECT_EQ(tools[0].server, "a.b");
    EXPECT_EQ(tools[1].server, "a_b");
    EXPECT_EQ(tools[2].tool, "read file");
    EXPECT_EQ(
        json::write_text(tools[2].to_value()),
        R"({"description":"about read file","name":"mcp__files_local__read_file",)"
        R"("parameters":{"properties":{},"type":"object"},"readOnly":true,"server":"files.local","tool":"read file"})");
    EXPECT_EQ(tools[4].tool, "first");

    EXPECT_EQ(names(api_turn_tools(true, false)),
              (std::vector<std::string>{"mcp__a_b__x", "mcp__files_local__read_file", "mcp__" + s57 + "__"}));
}

TEST(McpPool, AServerNotReadyIsLeftOutAndItsSyncServesALaterTurn) {
    use_test_folders();
    ASSERT_TRUE(std::filesystem::create_directories(morvellan_test::test_dir() / "config/mcp"));
    morvellan_test::write_file(morvellan_test::test_dir() / "config/mcp/late.json",
                               config::server_file_text(tool_server({{"t", true}})));
    morvellan_test::write_file(morvellan_test::test_dir() / "config/mcp/broken.json",
                               config::server_file_text(config::McpServer{.command = "/no/such/program"}));
    EXPECT_EQ(api_turn_tools(false, false), std::vector<McpTool>{});
    ASSERT_TRUE(wait_for_syncs(kHangGuard));
    EXPECT_EQ(names(api_turn_tools(false, false)), std::vector<std::string>{"mcp__late__t"});
    // The failed start is remembered and neither a turn nor a sync tries it again.
    const std::shared_ptr<PoolEntry> broken = entry_of("broken");
    ASSERT_TRUE(broken);
    EXPECT_TRUE(std::holds_alternative<Failed>(broken->state));
    (void)sync();
    EXPECT_EQ(entry_of("broken"), broken);
    EXPECT_EQ(call_tool("broken", "t", json::Value::object(), kNever).first, true);
    EXPECT_EQ(call_tool("nobody", "t", json::Value::object(), kNever),
              (ToolOutput{true, "The MCP server nobody is not running"}));
    // A restart makes a fresh entry that tries again.
    MV_ASSERT_OK(config::restart_server("broken"));
    ASSERT_TRUE(wait_for_syncs(kHangGuard));
    EXPECT_NE(entry_of("broken"), broken);
}

std::shared_ptr<McpClient> client_of(PoolEntry& entry) {
    std::lock_guard guard(entry.lock);
    auto* running = std::get_if<Running>(&entry.state);
    return running ? running->client : nullptr;
}

// Kills the server while the call is at it; the call's outcome.
ToolOutput call_killed(PoolEntry& entry, const std::atomic<bool>& stopped, std::atomic<bool>* stop_on_kill) {
    const std::shared_ptr<McpClient> client = client_of(entry);
    auto& transport = static_cast<stdio::StdioTransport&>(*client->transport);
    ToolOutput output;
    // The cancel check is asked only while the sent request waits for its answer.
    morvellan_test::Count asked;
    std::thread caller([&] {
        output = call_tool("everything", "trigger-long-running-operation", {{"duration", 2}, {"steps", 1}}, [&] {
            asked.raise();
            return stopped.load();
        });
    });
    (void)asked.wait_for(1, kHangGuard);
    if (stop_on_kill) stop_on_kill->store(true);
    ::kill(transport.pid(), SIGKILL);
    caller.join();
    return output;
}

TEST(McpPool, AServerKilledDuringACallIsStartedAgainOnceUnlessTheTurnStopped) {
    MV_REQUIRE_PEER(program, "mcp-server-everything");
    use_test_folders();
    config::McpServer server;
    server.command = program.string();
    server.args = {"stdio"};
    server.env = {{"TMPDIR", morvellan_test::test_dir().string()},
                  {"MORVELLAN_TEST_MARK", morvellan_test::test_marker()}};
    save("everything", server);
    ASSERT_TRUE(wait_for_syncs(kHangGuard));
    const std::shared_ptr<PoolEntry> entry = entry_of("everything");
    ASSERT_TRUE(entry);
    const std::shared_ptr<McpClient> first = client_of(*entry);
    ASSERT_TRUE(first);

    std::atomic<bool> never{false};
    EXPECT_EQ(call_killed(*entry, never, nullptr),
              (ToolOutput{false, "Long running operation completed. Duration: 2 seconds, Steps: 1."}));
    const std::shared_ptr<McpClient> second = client_of(*entry);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->transport->usable());

    // Stopped: the first failure is the answer and nothing is started.
    std::atomic<bool> stopped{false};
    const ToolOutput output = call_killed(*entry, stopped, &stopped);
    EXPECT_TRUE(output.first);
    EXPECT_TRUE(output.second == "The MCP server exited" || output.second == "The turn was stopped") << output.second;
    EXPECT_EQ(client_of(*entry), second);
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>{});
}

TEST(McpPool, SyncsAndRestartsAtOnceLeaveOneProcessPerServer) {
    use_test_folders();
    save("one", tool_server({{"a", true}}));
    save("two", tool_server({{"b", true}}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([] { (void)sync(); });
        threads.emplace_back([] { EXPECT_TRUE(config::restart_server("one")); });
        threads.emplace_back([] { (void)api_turn_tools(false, false); });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(wait_for_syncs(kHangGuard));
    (void)sync();
    const std::string marker = morvellan_test::test_marker();
    // Dropped entries end their servers with their last holder; two stay, one per server.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (morvellan_test::marked_processes(marker).size() > 2 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(morvellan_test::marked_processes(marker).size(), 2u);
    EXPECT_EQ(names(api_turn_tools(false, false)), (std::vector<std::string>{"mcp__one__a", "mcp__two__b"}));
    MV_EXPECT_OK(config::remove_server("one"));
    MV_EXPECT_OK(config::remove_server("two"));
    EXPECT_EQ(morvellan_test::wait_marked_gone(marker, 30s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::pool
