// Statuses and probes of the CLIs' servers against a counting stand-in server: one probe per
// identity, the cache file kept across a restart, refused sign-ins, and no process left behind.
#include "provider/mcp/clis/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "folders.h"
#include "json/codec.h"
#include "provider/mcp/clis/counting_server.h"
#include "provider/mcp/clis/tool_cache.h"
#include "provider/mcp/config/identity.h"
#include "provider/mcp/relay/relay_info.h"
#include "support/no_proxies.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/http/servers.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvellan_test::counting_server;
using morvellan_test::read_file;
using morvellan_test::test_dir;

class CliMcpProbes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(set_folders(Folders::create(test_dir() / "config", test_dir() / "data", test_dir() / "cache")));
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_probes(60s));
        EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
    }
    fs::path count_log = test_dir() / "starts.log";
    std::size_t starts() {
        const std::string text = fs::exists(count_log) ? read_file(count_log) : std::string();
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    static CliMcpEntry entry(const config::McpServer& server, bool approved = true) {
        return {"counted", test_dir() / ".claude.json", server, std::nullopt, "user", approved};
    }
    static std::string status_of(const CliMcpServer& s) {
        return s.status + (s.error ? " " + *s.error : std::string()) +
               (s.tools.empty() ? "" : " " + s.tools[0].description);
    }
};

TEST_F(CliMcpProbes, OneProbeForTwoListingsARefreshAndReadyAfterARestart) {
    // The gate holds the probe in its start until both listings have looked.
    config::McpServer server = counting_server("gate", count_log);
    server.env["TOKEN"] = "s3cret-value";
    const std::string key = config::server_identity(server);
    const CliMcpServer first = server_status(entry(server), {});
    EXPECT_EQ(first.status, "listing");
    EXPECT_EQ(first.key, key);
    EXPECT_EQ(first.env, (std::vector<std::string>{"COUNT_LOG", "GATE", "MORVELLAN_TEST_MARK", "TOKEN"}));
    EXPECT_EQ(server_status(entry(server), {}).status, "listing");
    morvellan_test::write_file(test_dir() / "gate", "");
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(status_of(server_status(entry(server), {})), "ready about gate");

    const std::string file = read_file(*tool_cache_path());
    EXPECT_EQ(file, "{\"" + key + "\":[{\"name\":\"look\",\"description\":\"about gate\"}]}");
    EXPECT_EQ(file.find("s3cret"), std::string::npos);

    // A refresh forgets the tools and probes again.
    {
        ToolCacheGuard guard = lock_tool_cache();
        guard.cache.erase(key);
    }
    EXPECT_EQ(server_status(entry(server), {}).status, "listing");
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(starts(), 2u);

    // As after a restart: the file serves, nothing starts.
    forget_tool_cache();
    EXPECT_EQ(status_of(server_status(entry(server), {})), "ready about gate");
    EXPECT_EQ(starts(), 2u);
}

TEST_F(CliMcpProbes, WhatIsNeverProbed) {
    config::McpServer server = counting_server("plain", count_log);
    config::McpServer off = server;
    off.disabled = true;
    const struct {
        const char* name;
        CliMcpEntry entry;
        const char* status;
    } cases[] = {
        {"not approved", entry(server, false), "unapproved"},
        {"not approved and off", entry(off, false), "unapproved"},
        {"approved and off", entry(off), "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server_status(c.entry, {}).status, c.status);
    }
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(starts(), 0u);
    EXPECT_TRUE(lock_tool_cache().cache.empty());
}

TEST_F(CliMcpProbes, RelayedOnlyWhenEnabledApprovedRunningAndTheSameLaunch) {
    const config::McpServer server = counting_server("refused", count_log);
    config::McpServer other = server;
    other.args.push_back("x");
    config::NamedServers shared = {{"a", other}, {"b", server}};
    // The relay has not run yet.
    EXPECT_FALSE(server_status(entry(server, false), shared).relayed);
    EXPECT_FALSE(server_status(entry(server), shared).relayed);
    relay::set_relay_running();
    EXPECT_TRUE(server_status(entry(server), shared).relayed);
    EXPECT_FALSE(server_status(entry(server, false), shared).relayed);
    EXPECT_FALSE(server_status(entry(server), {{"a", other}}).relayed);
}

TEST_F(CliMcpProbes, FailuresSignInsAndTheTreeEnded) {
    morvellan_test::NoProxies no_proxies;
    morvellan_test::LocalServer refusing([](httplib::Server& s) {
        s.Post("/mcp", [](const httplib::Request&, httplib::Response& response) {
            response.status = 401;
            response.set_content("sign in first", "text/plain");
        });
    });
    config::McpServer url;
    url.url = refusing.url("/mcp");
    url.headers = {{"Authorization", "Bearer tok-value"}};
    // A local program whose failure only mentions a refusal is an error like any other.
    const config::McpServer refused = counting_server("refused", count_log);
    const config::McpServer grandchild = counting_server("grandchild", count_log);
    set_probe_limit(2s);
    const config::McpServer hang = counting_server("hang", count_log);
    for (const config::McpServer* server : std::vector<const config::McpServer*>{&url, &refused, &grandchild, &hang})
        EXPECT_EQ(server_status(entry(*server), {}).status, "listing");
    ASSERT_TRUE(wait_for_probes(120s));
    const CliMcpServer signin = server_status(entry(url), {});
    EXPECT_EQ(status_of(signin), "signin");
    EXPECT_EQ(signin.env, std::vector<std::string>{"Authorization"});
    EXPECT_EQ(json::to_text(signin).find("tok-value"), std::string::npos);
    EXPECT_EQ(status_of(server_status(entry(refused), {})), "error the vault answered 403 to us");
    EXPECT_EQ(status_of(server_status(entry(grandchild), {})), "ready about grandchild");
    EXPECT_EQ(status_of(server_status(entry(hang), {})), "error The MCP server did not answer in 2 s");
    // Both grandchildren went with their servers.
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
    // Only the tools reach the file.
    const std::string file = read_file(*tool_cache_path());
    EXPECT_EQ(file, "{\"" + config::server_identity(grandchild) +
                        "\":[{\"name\":\"look\",\"description\":\"about grandchild\"}]}");
}

TEST_F(CliMcpProbes, ACacheFileThatDoesNotReadIsRebuilt) {
    const config::McpServer server = counting_server("plain", count_log);
    const std::string key = config::server_identity(server);
    morvellan_test::write_file(test_dir() / "cache/mcp-cli-tools.json",
                               "{\"" + key + "\":[{\"name\":\"old\",\"description\":\"\"}],}");
    EXPECT_EQ(server_status(entry(server), {}).status, "listing");
    ASSERT_TRUE(wait_for_probes(60s));
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(read_file(*tool_cache_path()), "{\"" + key + "\":[{\"name\":\"look\",\"description\":\"about plain\"}]}");
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
