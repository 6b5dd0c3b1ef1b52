#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "folders.h"
#include "json/value.h"
#include "provider/codex/real_codex.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/clis/clis_support.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/probe/locator.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using types::AgentKind;

// The process's folders on the test's folder, the state folder under the given name.
void use_folders(const std::string& state) {
    const fs::path dir = test_dir();
    ASSERT_TRUE(set_folders({dir / "config", dir / "data", dir / "cache", dir / state, dir / "logs"}));
    config::set_config_folder(dir / "config");
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

class CliMcpLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        use_folders("state");
        relay::set_relay_running();
        fs::create_directories(project);
    }
    // The arguments one a line, the executable as EXE, the relay file as RELAY.
    std::string shown(const std::vector<std::string>& args) const {
        std::string out;
        for (const auto& arg : args) out += arg + "\n";
        replace_all(out, probe::own_executable()->string(), "EXE");
        replace_all(out, relay::relay_file_path().string(), "RELAY");
        return out;
    }
    void share(const std::string& name, const std::string& server) {
        write_file(test_dir() / "config" / "mcp" / (name + ".json"), server);
    }
    fs::path home = test_dir() / "home";
    fs::path project = test_dir() / "proj";
};

constexpr const char* kOwnClaude =
    "--mcp-config\n"
    R"({"mcpServers":{"morvellan":{"args":["--mcp-proxy","RELAY","morvellan","chat-1"],"command":"EXE","timeout":3900000}}})"
    "\n--allowedTools\nmcp__morvellan__request_secret\n";

constexpr const char* kOwnCodex =
    "-c\nmcp_servers.morvellan.command=\"EXE\"\n"
    "-c\nmcp_servers.morvellan.args=[\"--mcp-proxy\",\"RELAY\",\"morvellan\",\"chat-1\"]\n"
    "-c\nmcp_servers.morvellan.tool_timeout_sec=3900\n"
    "-c\nmcp_servers.morvellan.default_tools_approval_mode=\"approve\"\n"
    "-c\nfeatures.code_mode.direct_only_tool_namespaces=[\"mcp__morvellan\"]\n";

TEST_F(CliMcpLaunch, WithoutSharedServersOnlyTheOwnServer) {
    // A server of the CLI's own that nothing in the application shares stays the CLI's.
    write_file(home / ".claude.json", R"({"mcpServers":{"ev":{"command":"/bin/ev"}}})");
    write_file(home / ".codex" / "config.toml", "[mcp_servers.ev]\ncommand = \"/bin/ev\"\n");
    share("unshared", R"({"command":"/bin/ev"})");
    share("off", R"({"command":"/bin/ev","share":true,"disabled":true})");
    EXPECT_EQ(shown(mcp_launch_args(AgentKind::Claude, project.string(), "chat-1")), kOwnClaude);
    EXPECT_EQ(shown(mcp_launch_args(AgentKind::Codex, project.string(), "chat-1")), kOwnCodex);
    for (AgentKind kind : {AgentKind::OpenCode, AgentKind::Antigravity, AgentKind::Api}) {
        EXPECT_TRUE(mcp_launch_args(kind, project.string(), "chat-1").empty());
    }
    auto open = opencode_mcp_config("chat-1");
    ASSERT_TRUE(open);
    EXPECT_EQ(shown({json::write_text(*open)}),
              R"({"mcp":{"morvellan":{"command":["EXE","--mcp-proxy","RELAY","morvellan","chat-1"],)"
              R"("enabled":true,"timeout":3900000,"type":"local"}}})"
              "\n");
}

TEST_F(CliMcpLaunch, ClaudeServersOfASharedLaunchGoToThePool) {
    share("pool-a", R"({"command":"/bin/a","args":["x"],"share":true})");
    share("pool-a2", R"({"command":"/bin/a","args":["x"],"share":true})");
    share("pool-b", R"({"command":"/bin/b","share":true})");
    write_file(home / ".claude.json", R"({"mcpServers":{
        "dup":{"command":"/bin/a","args":["x"]},
        "plain":{"command":"/bin/a","args":["y"]},
        "morvellan":{"command":"/bin/b"},
        "user-only":{"command":"/bin/b","disabled":true}},
      "projects":{")" + project.string() +
                                          R"(":{"mcpServers":{
        "dup":{"command":"/bin/b"},
        "off":{"command":"/bin/b"}},
        "disabledMcpServers":["off"],"enabledMcpjsonServers":["approved"]}}})");
    write_file(project / ".mcp.json", R"({"mcpServers":{
        "approved":{"command":"  /bin/a ","args":["x"]},
        "unapproved":{"command":"/bin/a","args":["x"]}}})");
    EXPECT_EQ(shown(mcp_launch_args(AgentKind::Claude, project.string(), "chat-1")),
              "--mcp-config\n"
              R"({"mcpServers":{"approved":{"args":["--mcp-proxy","RELAY","pool-a"],"command":"EXE"},)"
              R"("dup":{"args":["--mcp-proxy","RELAY","pool-b"],"command":"EXE"},)"
              R"("morvellan":{"args":["--mcp-proxy","RELAY","morvellan","chat-1"],"command":"EXE","timeout":3900000},)"
              R"("user-only":{"args":["--mcp-proxy","RELAY","pool-b"],"command":"EXE"}}})"
              "\n--allowedTools\nmcp__morvellan__request_secret\n");
}

TEST_F(CliMcpLaunch, CodexNamesThatAreNoBareKeyAreLeftOut) {
    share("pool-a", R"({"command":"/bin/a","share":true})");
    write_file(home / ".codex" / "config.toml",
               "[mcp_servers.\"has space\"]\ncommand = \"/bin/a\"\n"
               "[mcp_servers.\"has.dot\"]\ncommand = \"/bin/a\"\n"
               "[mcp_servers.\"é\"]\ncommand = \"/bin/a\"\n"
               "[mcp_servers.ok-1_Z]\ncommand = \"/bin/a\"\n"
               "[mcp_servers.off]\ncommand = \"/bin/a\"\nenabled = false\n");
    write_file(project / ".codex" / "config.toml", "[mcp_servers.untrusted]\ncommand = \"/bin/a\"\n");
    EXPECT_EQ(shown(mcp_launch_args(AgentKind::Codex, project.string(), "chat-1")),
              std::string(kOwnCodex) +
                  "-c\nmcp_servers.ok-1_Z.command=\"EXE\"\n"
                  "-c\nmcp_servers.ok-1_Z.args=[\"--mcp-proxy\",\"RELAY\",\"pool-a\"]\n");
}

TEST(CliMcpLaunchOff, WithoutTheRelayNothingAtAll) {
    use_folders("state");
    write_file(test_dir() / "config" / "mcp" / "pool-a.json", R"({"command":"/bin/a","share":true})");
    write_file(test_dir() / "home" / ".claude.json", R"({"mcpServers":{"a":{"command":"/bin/a"}}})");
    EXPECT_EQ(proxy_command("chat-1"), std::nullopt);
    EXPECT_TRUE(mcp_launch_args(AgentKind::Claude, test_dir().string(), "chat-1").empty());
    EXPECT_TRUE(mcp_launch_args(AgentKind::Codex, test_dir().string(), "chat-1").empty());
    EXPECT_EQ(opencode_mcp_config("chat-1"), std::nullopt);
}

// A path written with replacement characters would name another file: no MCP at all, one warning.
TEST(CliMcpLaunchOff, APathThatIsNotUtf8GivesNoProxyCommand) {
    use_folders(
        "st\xff"
        "ate");
    relay::set_relay_running();
    morvellan_test::LogCapture log;
    EXPECT_EQ(proxy_command("chat-1"), std::nullopt);
    EXPECT_TRUE(mcp_launch_args(AgentKind::Claude, test_dir().string(), "chat-1").empty());
    EXPECT_EQ(opencode_mcp_config("chat-1"), std::nullopt);
    EXPECT_EQ(
        log.text(),
        "[warning] morvellan_server::provider::mcp::clis: The path of Morvellan's executable or relay file is not "
        "UTF-8, so the agent CLIs get no MCP servers from Morvellan\n");
}

// A data folder may hold characters that TOML and JSON escape differently: Codex must read back
// every byte of the relay file's path.
class CliMcpLaunchRealCodex : public morvellan_test::RealCodexTest {};

TEST_F(CliMcpLaunchRealCodex, AFolderWithABlankAQuoteABackslashAndDelArrivesIntact) {
    use_folders(
        "st ate\"q\\b\x7f"
        "end");
    relay::set_relay_running();
    write_file(test_dir() / "config" / "mcp" / "pool-a.json", R"({"command":"/bin/a","share":true})");
    const fs::path project = test_dir() / "proj";
    write_file(project / ".codex" / "config.toml", "[mcp_servers.mine]\ncommand = \"/bin/a\"\n");
    write_file(home / "config.toml", "[projects.\"" + project.string() + "\"]\ntrust_level = \"trusted\"\n");
    auto args = mcp_launch_args(AgentKind::Codex, project.string(), "chat-1");
    ASSERT_FALSE(args.empty());
    std::string why;
    const json::Value listed = morvellan_test::codex_mcp_list(codex, args, why);
    ASSERT_FALSE(listed.is_null()) << why;
    const std::string exe = probe::own_executable()->string();
    const std::string relay_file = relay::relay_file_path().string();
    ASSERT_NE(relay_file.find('\x7f'), std::string::npos);
    std::string seen;
    for (const auto& server : listed) {
        const auto& transport = server.at("transport");
        seen += server.at("name").get<std::string>() + " " +
                (transport.at("command") == exe ? std::string("EXE") : transport.at("command").dump());
        for (const auto& arg : transport.at("args")) {
            seen += " " + (arg == relay_file ? std::string("RELAY") : arg.get<std::string>());
        }
        seen += " " + server.at("tool_timeout_sec").dump() + "\n";
    }
    EXPECT_EQ(seen,
              "mine EXE --mcp-proxy RELAY pool-a null\n"
              "morvellan EXE --mcp-proxy RELAY morvellan chat-1 3900.0\n");
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
