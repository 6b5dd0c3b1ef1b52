// Adopting a CLI's server into the application's list, on real files in a private home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "folders.h"
#include "json/value.h"
#include "provider/api/config/folder.h"
#include "provider/mcp/clis/listing.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/identity.h"
#include "provider/mcp/pool/pool.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;

config::McpServer program(const std::string& arg) {
    config::McpServer server;
    // Nothing the pool's sync starts stays: it ends at once.
    server.command = "true";
    server.args = {arg};
    return server;
}

json::Value as_json(const config::McpServer& s, bool disabled = false) {
    json::Value out = {{"command", *s.command}, {"args", s.args}};
    if (disabled) out["disabled"] = true;
    return out;
}

TEST(CliMcpAdopt, TheFirstEntryOfTheKeyUnderItsNameOnce) {
    ASSERT_TRUE(set_folders(Folders::create(test_dir() / "config", test_dir() / "data", test_dir() / "cache")));
    ASSERT_TRUE(api::config::set_config_folder(folders().config));
    config::set_config_folder(folders().config);
    const fs::path home = std::getenv("HOME");
    morvellan_test::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
    morvellan_test::ScopedEnv codex_home{"CODEX_HOME", (home / ".codex").string()};
    const fs::path project = test_dir() / "project";
    const types::Project p{"p1", "Project", project.string()};

    // "shared" in both CLIs; the user-scope one reads as enabled whatever it says.
    write_file(home / ".claude.json", json::Value{{"mcpServers", {{"shared", as_json(program("s"), true)}}}}.dump());
    write_file(home / ".codex/config.toml", "[mcp_servers.codex-name]\ncommand = \"true\"\nargs = [\"s\"]\n");
    // Not approved: the project's entry neither enables all nor names it.
    write_file(project / ".mcp.json", json::Value{{"mcpServers", {{"unasked", as_json(program("u"))}}}}.dump());
    const std::string shared = config::server_identity(program("s"));

    const struct {
        const char* name;
        std::string key;
        const char* outcome;
    } cases[] = {
        {"unknown key", "0123456789abcdef", "That server is no longer in the CLI's config"},
        {"not approved", config::server_identity(program("u")), "The CLI has not approved this project's server"},
        {"shared key", shared, "ok"},
        {"again", shared, "Morvellan already has a server named shared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status done = enable_cli_server(c.key, {p});
        EXPECT_EQ(done ? std::string("ok") : done.error(), c.outcome);
    }
    const config::ServerList own = config::load_servers();
    ASSERT_EQ(own.size(), 1u);
    // Claude Code's entry, switched on; the Codex name is not used.
    EXPECT_EQ(own.begin()->first, "shared");
    EXPECT_EQ(own.begin()->second, program("s"));
    EXPECT_TRUE(pool::wait_for_syncs(60s));
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
