// The CLIs' own MCP servers through morvellan-headless: both CLIs listed with their probes, one
// server adopted into the application's list, and their files opened in a code editor (only
// theirs).
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "support/peers.h"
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
         (home / ".config/morvellan/mcp/x").string() + std::string(1, '\0') + ".json: the path holds a NUL character"},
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

// The files under the folder whose bytes hold the text.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

const Json* named(const Json& servers, const std::string& name) {
    for (const Json& server : servers) {
        if (server["name"] == name) return &server;
    }
    return nullptr;
}

TEST_F(HeadlessCliMcp, ServerEverythingListsAndAProjectEntryWaitsForApproval) {
    MV_REQUIRE_PEER(everything, "mcp-server-everything");
    const std::string canary = "canary-value-95-" + std::to_string(::getpid());
    fs::remove(home / ".claude.json");
    fs::remove(home / ".codex/config.toml");
    const fs::path project = test_dir() / "project";
    write_file(project / ".codex/config.toml", "[mcp_servers.local_tool]\ncommand = \"never-started\"\n");
    // server-everything's script finds node on the PATH.
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY,
                         {{"PATH", bin.string() + ":" + fs::path(node_path()).parent_path().string()},
                          {"CODEX_HOME", (home / ".codex").string()},
                          {"CLAUDE_CONFIG_DIR", std::nullopt}});

    // Neither CLI has a file yet: two empty listings, in their order.
    Json listings = shell.ok("list_cli_mcp_servers");
    ASSERT_EQ(listings.size(), 2u) << listings.dump();
    EXPECT_EQ(listings[0]["agent"], "claude");
    EXPECT_EQ(listings[0]["servers"], Json::array());
    EXPECT_EQ(listings[1]["agent"], "codex");
    EXPECT_EQ(listings[1]["servers"], Json::array());

    const Json everything_entry = {
        {"command", everything.string()}, {"args", Json::array()}, {"env", {{"CANARY", canary}}}};
    write_file(home / ".claude.json", Json{{"mcpServers", {{"everything", everything_entry}}}}.dump());
    write_file(home / ".codex/config.toml", "model = \"m\"\n");
    EXPECT_TRUE(shell.ok("add_project", {{"path", project.string()}}).is_object());

    listings = shell.ok("list_cli_mcp_servers");
    const Json* first = named(listings[0]["servers"], "everything");
    ASSERT_NE(first, nullptr) << listings.dump();
    EXPECT_EQ((*first)["status"], "listing");
    EXPECT_EQ((*first)["scope"], "user");
    EXPECT_EQ((*first)["env"], Json::parse(R"(["CANARY"])"));
    const Json* local = named(listings[1]["servers"], "local_tool");
    ASSERT_NE(local, nullptr) << listings.dump();
    EXPECT_EQ((*local)["status"], "unapproved");
    EXPECT_EQ((*local)["scope"], "project");
    EXPECT_EQ((*local)["project"], "project");
    EXPECT_EQ((*local)["file"], (project / ".codex/config.toml").string());
    EXPECT_EQ((*local)["tools"], Json::array());

    const auto ready_tools = [&](const Json& all) {
        const Json* entry = named(all[0]["servers"], "everything");
        EXPECT_NE(entry, nullptr);
        if (!entry) return std::vector<std::string>{};
        EXPECT_EQ((*entry)["status"], "ready") << entry->dump();
        EXPECT_EQ((*entry)["error"], nullptr);
        std::vector<std::string> names;
        for (const Json& tool : (*entry)["tools"]) names.push_back(tool["name"]);
        return names;
    };
    const std::vector<std::string> tools = ready_tools(settled(shell));
    EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << tools.size();
    EXPECT_EQ(shell.ok("refresh_cli_mcp_server", {{"key", (*first)["key"]}}), Json(nullptr));
    EXPECT_EQ(ready_tools(settled(shell)), tools);
    EXPECT_EQ(shell.ok("refresh_cli_mcp_server", {{"key", "no-such-key"}}), Json(nullptr));

    const struct {
        Json args;
        std::string error;
    } refused[] = {
        {{{"key", (*local)["key"]}}, "The CLI has not approved this project's server"},
        {{{"key", "no-such-key"}}, "That server is no longer in the CLI's config"},
    };
    for (const auto& c : refused) EXPECT_EQ(shell.call("enable_cli_mcp_server", c.args)["error"], c.error);
    // A file of the server folder that is no server's, and one a project entry was read from.
    write_file(home / ".config/morvellan/mcp/notes.toml", "x = 1\n");
    EXPECT_EQ(shell.call("open_mcp_config", {{"path", (home / ".config/morvellan/mcp/notes.toml").string()}})["error"],
              "That is not an MCP config file");
    EXPECT_EQ(shell.ok("open_mcp_config", {{"path", (project / ".codex/config.toml").string()}}), Json(nullptr));
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (lines_in(opened) < 1 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(opened), (project / ".codex/config.toml").string() + "\n");

    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(files_holding(home, canary), std::vector<std::string>{(home / ".claude.json").string()});
}

}  // namespace
}  // namespace morvellan::shell::headless
