// The listing of both CLIs' servers: its records and their JSON, the listing over the CLIs' files
// in a private home, and listings and refreshes at once.
#include "provider/mcp/clis/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "folders.h"
#include "json/codec.h"
#include "json/value.h"
#include "provider/mcp/clis/counting_server.h"
#include "provider/mcp/clis/status.h"
#include "provider/mcp/clis/tool_cache.h"
#include "provider/mcp/config/identity.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvellan_test::counting_server;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;

TEST(CliMcpListing, OneListingPerScanInOrderThroughTheProbe) {
    config::McpServer server;
    server.command = "x";
    const std::vector<ScannedConfig> scans = {
        {types::AgentKind::Claude,
         "/h/.claude.json",
         {{"b", "/h/.claude.json", server, std::nullopt, "user", true},
          {"a", "/p/.mcp.json", server, "P", "project", false}}},
        {types::AgentKind::Codex, "/h/\xff.codex/config.toml", {}},
    };
    std::vector<std::string> probed;
    const std::vector<CliMcpListing> listings = listing_from_scan(scans, [&probed](const CliMcpEntry& entry) {
        probed.push_back(entry.name);
        CliMcpServer out;
        out.key = "k-" + entry.name;
        out.name = entry.name;
        out.scope = entry.scope;
        out.project = entry.project;
        out.file = entry.file.string();
        out.status = "off";
        return out;
    });
    EXPECT_EQ(probed, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(
        json::to_text(listings),
        R"([{"agent":"claude","file":"/h/.claude.json","servers":[)"
        R"({"key":"k-b","name":"b","scope":"user","project":null,"file":"/h/.claude.json","command":null,"args":[],"url":null,"env":[],"status":"off","relayed":false,"error":null,"tools":[]},)"
        R"({"key":"k-a","name":"a","scope":"project","project":"P","file":"/p/.mcp.json","command":null,"args":[],"url":null,"env":[],"status":"off","relayed":false,"error":null,"tools":[]}]},)"
        "{\"agent\":\"codex\",\"file\":\"/h/\xef\xbf\xbd.codex/config.toml\",\"servers\":[]}]");
    EXPECT_TRUE(listing_from_scan({}, nullptr).empty());
}

TEST(CliMcpServerJson, EveryMemberIsWritten) {
    CliMcpServer s;
    s.key = "00ff";
    s.name = "n";
    s.scope = "local";
    s.project = "P";
    s.file = "/f";
    s.command = "npx";
    s.args = {"-y", "\"q\""};
    s.url = "http://h/mcp";
    s.env = {"A", "B"};
    s.status = "ready";
    s.relayed = true;
    s.error = "e";
    s.tools = {{"t", "d"}};
    EXPECT_EQ(
        json::to_text(s),
        R"({"key":"00ff","name":"n","scope":"local","project":"P","file":"/f","command":"npx","args":["-y","\"q\""],"url":"http://h/mcp","env":["A","B"],"status":"ready","relayed":true,"error":"e","tools":[{"name":"t","description":"d"}]})");
}

// Claude Code's user file and Codex's config.toml in the test's home, with gated counting servers:
// "both" in each CLI (one identity) and "codex-only" in Codex alone.
class CliMcpListingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(set_folders(Folders::create(test_dir() / "config", test_dir() / "data", test_dir() / "cache")));
        both = counting_server("gate", starts);
        codex_only = counting_server("gate", starts);
        codex_only.args.push_back("second");
        write_file(home / ".claude.json", json::Value{{"mcpServers", {{"both", as_json(both)}}}}.dump());
        write_file(home / ".codex/config.toml",
                   "[mcp_servers.both]\n" + as_toml(both) + "[mcp_servers.codex-only]\n" + as_toml(codex_only));
    }
    void TearDown() override {
        write_file(test_dir() / "gate", "");
        EXPECT_TRUE(wait_for_probes(60s));
        EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
    }
    static json::Value as_json(const config::McpServer& s) {
        return {{"command", *s.command}, {"args", s.args}, {"env", s.env}};
    }
    static std::string as_toml(const config::McpServer& s) {
        std::string out =
            "command = " + json::Value(*s.command).dump() + "\nargs = " + json::Value(s.args).dump() + "\n";
        out += "env = { ";
        bool first = true;
        for (const auto& [name, value] : s.env) {
            out += (first ? "" : ", ") + name + " = " + json::Value(value).dump();
            first = false;
        }
        return out + " }\n";
    }
    std::size_t start_count() {
        const std::string text = fs::exists(starts) ? read_file(starts) : std::string();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    fs::path home = std::getenv("HOME");
    fs::path starts = test_dir() / "starts.log";
    morvellan_test::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
    morvellan_test::ScopedEnv codex_home{"CODEX_HOME", (home / ".codex").string()};
    config::McpServer both;
    config::McpServer codex_only;
};

TEST_F(CliMcpListingFiles, BothCliListingsWithOneProbePerIdentity) {
    const std::vector<CliMcpListing> listings = list_cli_servers({});
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[0].agent, types::AgentKind::Claude);
    EXPECT_EQ(listings[0].file, (home / ".claude.json").string());
    EXPECT_EQ(listings[1].agent, types::AgentKind::Codex);
    EXPECT_EQ(listings[1].file, (home / ".codex/config.toml").string());
    ASSERT_EQ(listings[0].servers.size(), 1u);
    ASSERT_EQ(listings[1].servers.size(), 2u);
    EXPECT_EQ(listings[1].servers[0].name, "both");
    EXPECT_EQ(listings[1].servers[1].name, "codex-only");
    EXPECT_EQ(listings[0].servers[0].key, listings[1].servers[0].key);
    EXPECT_EQ(listings[0].servers[0].key, config::server_identity(both));
    for (const CliMcpListing& listing : listings) {
        for (const CliMcpServer& s : listing.servers) EXPECT_EQ(s.status, "listing") << s.name;
    }
    write_file(test_dir() / "gate", "");
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(start_count(), 2u);
    for (const CliMcpListing& listing : list_cli_servers({})) {
        for (const CliMcpServer& s : listing.servers) EXPECT_EQ(s.status, "ready") << s.name;
    }
    // A refresh of a key no entry has forgets it and starts nothing.
    refresh_cli_server("0123456789abcdef", {});
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(start_count(), 2u);
}

TEST_F(CliMcpListingFiles, ListingsAndARefreshAtOnceProbeEachIdentityOnce) {
    const std::string key = config::server_identity(both);
    std::vector<std::thread> callers;
    for (int round = 0; round < 3; ++round) {
        callers.emplace_back([] { (void)list_cli_servers({}); });
        callers.emplace_back([] { (void)list_cli_servers({}); });
        callers.emplace_back([key] { refresh_cli_server(key, {}); });
    }
    for (std::thread& caller : callers) caller.join();
    write_file(test_dir() / "gate", "");
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(start_count(), 2u);
    Result<ToolCache> file = tool_cache_from_json(read_file(*tool_cache_path()));
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), 2u);
    EXPECT_EQ(file->at(key), (std::vector<ToolInfo>{{"look", "about gate"}}));
    EXPECT_EQ(file->at(config::server_identity(codex_only)), (std::vector<ToolInfo>{{"look", "about gate"}}));

    // Once finished, a refresh probes again, and listings in the meantime start no other probe.
    callers.clear();
    fs::remove(test_dir() / "gate");
    callers.emplace_back([key] { refresh_cli_server(key, {}); });
    callers.emplace_back([] { (void)list_cli_servers({}); });
    for (std::thread& caller : callers) caller.join();
    write_file(test_dir() / "gate", "");
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(start_count(), 3u);
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
