// The CLIs' own MCP servers through morvellan-headless: both CLIs listed with their probes, one
// server adopted into the application's list, and their files opened in a code editor (only
// theirs).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "provider/mcp/clis/counting_server.h"
#include "shell/headless/client.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/path.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_server::system::process::EnvChange;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;

// node by its full path: the shell's PATH holds only the editor stand-in.
std::string node_path() {
    const std::optional<fs::path> found = morvellan_server::system::host::find_on_path("node");
    return found ? found->string() : "node";
}

std::string toml_string(const std::string& text) { return Json(text).dump(); }

// The listings once every approved, enabled server has left "listing" (bounded, as a hang guard).
Json settled(HeadlessClient& shell) {
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    for (;;) {
        Json listings = shell.ok("list_cli_mcp_servers");
        bool waiting = false;
        for (const Json& listing : listings) {
            for (const Json& server : listing["servers"]) waiting = waiting || server["status"] == "listing";
        }
        if (!waiting || std::chrono::steady_clock::now() > guard) return listings;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t lines_in(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class HeadlessCliMcp : public ::testing::Test {
protected:
    fs::path home = std::getenv("HOME");
    fs::path bin = test_dir() / "bin";
    fs::path opened = test_dir() / "opened.txt";
    fs::path starts = test_dir() / "starts.log";

    void SetUp() override {
        // The same launch in both CLIs: one probe serves both entries.
        morvellan_server::provider::mcp::config::McpServer server = morvellan_test::counting_server("plain", starts);
        server.command = node_path();
        Json claude_server = {{"command", *server.command}, {"args", server.args}, {"env", server.env}};
        write_file(home / ".claude.json", Json{{"mcpServers", {{"counted", claude_server}}}}.dump());
        std::string toml = "[mcp_servers.tooled]\ncommand = " + toml_string(*server.command) + "\nargs = [";
        for (std::size_t i = 0; i < server.args.size(); ++i) toml += (i ? ", " : "") + toml_string(server.args[i]);
        toml += "]\n[mcp_servers.tooled.env]\n";
        for (const auto& [name, value] : server.env) toml += name + " = " + toml_string(value) + "\n";
        toml += "[mcp_servers.shut]\ncommand = \"never-started\"\nenabled = false\n";
        write_file(home / ".codex/config.toml", toml);
        // The one code editor: it writes down what it was asked to open.
        morvellan_test::write_script(bin / "code", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    }

    HeadlessClient start() {
        return HeadlessClient(
            MORVELLAN_HEADLESS_BINARY,
            {{"PATH", bin.string()}, {"CODEX_HOME", (home / ".codex").string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
    }
};

TEST_F(HeadlessCliMcp, ListAdoptRefreshAndOpen) {
    Json key;
    {
        HeadlessClient shell = start();
        const Json listings = settled(shell);
        ASSERT_EQ(listings.size(), 2u) << listings.dump();
        EXPECT_EQ(listings[0]["agent"], "claude");
        EXPECT_EQ(listings[0]["file"], (home / ".claude.json").string());
        EXPECT_EQ(listings[1]["agent"], "codex");
        EXPECT_EQ(listings[1]["file"], (home / ".codex/config.toml").string());
        ASSERT_EQ(listings[0]["servers"].size(), 1u);
        ASSERT_EQ(listings[1]["servers"].size(), 2u);
        const Json& counted = listings[0]["servers"][0];
        EXPECT_EQ(counted["name"], "counted");
        EXPECT_EQ(counted["status"], "ready") << counted.dump();
        EXPECT_EQ(counted["tools"], Json::parse(R"([{"name":"look","description":"about plain"}])"));
        EXPECT_EQ(counted["env"], Json::parse(R"(["COUNT_LOG","GATE","MORVELLAN_TEST_MARK"])"));
        EXPECT_EQ(counted["project"], nullptr);
        EXPECT_EQ(counted["error"], nullptr);
        EXPECT_EQ(counted["relayed"], false);
        const Json& shut = listings[1]["servers"][0];
        EXPECT_EQ(shut["name"], "shut");
        EXPECT_EQ(shut["status"], "off");
        const Json& tooled = listings[1]["servers"][1];
        EXPECT_EQ(tooled["name"], "tooled");
        EXPECT_EQ(tooled["status"], "ready");
        EXPECT_EQ(tooled["key"], counted["key"]);
        EXPECT_EQ(lines_in(starts), 1u);

        // A refresh probes again; the listing then waits for it.
        EXPECT_EQ(shell.ok("refresh_cli_mcp_server", {{"key", counted["key"]}}), Json(nullptr));
        EXPECT_EQ(settled(shell)[0]["servers"][0]["status"], "ready");
        EXPECT_EQ(lines_in(starts), 2u);
        key = counted["key"];
        shell.close_input();
        ASSERT_TRUE(shell.wait_exit());
    }

    // After a restart the cache file serves: ready at the first look, nothing started.
    HeadlessClient shell = start();
    const Json listings = shell.ok("list_cli_mcp_servers");
    EXPECT_EQ(listings[0]["servers"][0]["status"], "ready") << listings.dump();
    EXPECT_EQ(listings[1]["servers"][1]["status"], "ready");
    EXPECT_EQ(lines_in(starts), 2u);

    // The shared key adopts Claude Code's entry, under its name; only once.
    EXPECT_EQ(shell.ok("enable_cli_mcp_server", {{"key", key}}), Json(nullptr));
    bool listed = false;
    for (const Json& own : shell.ok("list_mcp_servers")) listed = listed || own["name"] == "counted";
    EXPECT_TRUE(listed);
    const struct {
        const char* command;
        Json args;
        std::string error;
    } refused[] = {
        {"enable_cli_mcp_server", {{"key", key}}, "Morvellan already has a server named counted"},
        {"enable_cli_mcp_server", {{"key", "0000000000000000"}}, "That server is no longer in the CLI's config"},
        {"open_mcp_config", {{"path", "/etc/passwd"}}, "That is not an MCP config file"},
        {"open_mcp_config", {{"path", ".claude.json"}}, "That is not an MCP config file"},
        // The editor would get the name cut at the NUL: a file of the server folder's own.
        {"open_mcp_config",
         {{"path", (home / ".config/morvellan/mcp/x").string() + std::string(1, '\0') + ".json"}},
         "That is not an MCP config file"},
        {"open_mcp_config",
         {{"path", (home / ".claude.json/../../etc/passwd").string()}},
         "That is not an MCP config file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(shell.call(c.command, c.args)["error"], c.error);
    }
    EXPECT_FALSE(fs::exists(opened));

    EXPECT_EQ(shell.ok("open_mcp_config", {{"path", listings[1]["file"]}}), Json(nullptr));
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (lines_in(opened) < 1 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(opened), (home / ".codex/config.toml").string() + "\n");

    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), std::chrono::seconds(30)),
              std::vector<pid_t>{});
}

}  // namespace
}  // namespace morvellan::shell::headless
