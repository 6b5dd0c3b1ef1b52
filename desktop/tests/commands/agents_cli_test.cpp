#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/agents.h"
#include "commands/command_server.h"
#include "provider/probe/configured_paths.h"
#include "server.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "types/agent_kind.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using command_table::Arm;
using command_table::ManagedState;
using morvellan_server::Server;
using morvellan_server::types::AgentKind;
using morvellan_test::ScopedEnv;
using Json = nlohmann::json;

// A real server on the test's HOME behind the real table with the agent CLI bodies set; nothing on
// PATH but the test's own folder.
class CliCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_agent_commands(table_));
    }
    void TearDown() override { morvellan_server::provider::probe::set_configured_paths({}); }

    Answer call(const std::string& command, const Json& args = Json::object()) {
        return call_awaited(table_, command, args.dump(), state_);
    }
    Json ok(const std::string& command, const Json& args = Json::object()) {
        const Answer a = call(command, args);
        EXPECT_TRUE(a.resolved) << command << " " << a.json;
        return Json::parse(a.json);
    }
    std::string refused(const std::string& command, const Json& args = Json::object()) {
        const Answer a = call(command, args);
        EXPECT_FALSE(a.resolved) << command << " " << a.json;
        return Json::parse(a.json).get<std::string>();
    }
    // A script that notes each run in `record` and then does `body`.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = bin_ / name;
        morvellan_test::write_script(path, "echo \"" + name + " $*\" >> '" + record_.string() + "'\n" + body);
        return path;
    }
    std::string record() const { return fs::exists(record_) ? morvellan_test::read_file(record_) : ""; }
    void use(AgentKind kind, const fs::path& program) {
        morvellan_server::provider::probe::set_configured_paths({{kind, program.string()}});
    }

    fs::path bin_ = morvellan_test::test_dir() / "bin";
    fs::path record_ = morvellan_test::test_dir() / "ran.txt";
    ScopedEnv path_{"PATH", bin_.string()};
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server_;
    command_table::CommandTable table_;
};

TEST_F(CliCommands, DiagnosticNamesAreExactAndARefusedNameRunsNothing) {
    for (const char* command :
         {"detect_agent", "install_cli", "claude_info", "claude_command", "codex_info", "codex_command"}) {
        EXPECT_EQ(table_.arm_of(command), Arm::Task) << command;
    }
    const fs::path claude = script("claude", "echo fine\n");
    const fs::path codex = script("codex", "echo fine\n");
    morvellan_server::provider::probe::set_configured_paths(
        {{AgentKind::Claude, claude.string()}, {AgentKind::Codex, codex.string()}});
    for (const std::string& name : std::vector<std::string>{" mcp", "mcp ", "MCP", "Doctor", "mcp list", "plugin",
                                                            "plugin list", "", "doctor\n", std::string("mcp\0", 4)}) {
        EXPECT_EQ(refused("claude_command", {{"kind", name}}), "There is no Claude command named " + name)
            << Json(name).dump();
        EXPECT_EQ(refused("codex_command", {{"kind", name}}), "There is no Codex command named " + name)
            << Json(name).dump();
    }
    EXPECT_EQ(record(), "");
    EXPECT_TRUE(
        refused("claude_command", {{"kind", 1}}).starts_with("invalid args `kind` for command `claude_command`"));
    EXPECT_TRUE(refused("codex_command").starts_with("invalid args `kind` for command `codex_command`"));

    // The three names, the same arguments for both programs.
    for (const char* name : {"doctor", "mcp", "plugins"}) {
        EXPECT_EQ(ok("claude_command", {{"kind", name}}), "fine\n");
        EXPECT_EQ(ok("codex_command", {{"kind", name}}), "fine\n");
    }
    EXPECT_EQ(record(),
              "claude doctor\ncodex doctor\nclaude mcp list\ncodex mcp list\nclaude plugin list\ncodex plugin list\n");
}

TEST_F(CliCommands, DiagnosticOutputIsCutAtACharacterAndFailuresAreNamed) {
    const auto bytes = [](int n, char c) {
        return "/usr/bin/head -c " + std::to_string(n) + " /dev/zero | /usr/bin/tr '\\0' " + c + "\n";
    };
    // "é" takes bytes 59,999 and 60,000: the cut falls before it.
    const fs::path claude = script("claude",
                                   "case \"$1\" in\n"
                                   "doctor) " +
                                       bytes(59999, 'a') + "printf '\\303\\251'\n" + bytes(9999, 'b') +
                                       ";;\n"
                                       "mcp) echo 'only on stderr' >&2 ;;\n"
                                       "plugin) exit 1 ;;\n"
                                       "esac\n");
    const fs::path codex = script("codex",
                                  "case \"$1\" in\n"
                                  "doctor) " +
                                      bytes(60000, 'c') +
                                      ";;\n"
                                      "mcp) " +
                                      bytes(60001, 'd') +
                                      ";;\n"
                                      "plugin) echo '   ' ; echo 'said on stderr' >&2; exit 2 ;;\n"
                                      "esac\n");
    morvellan_server::provider::probe::set_configured_paths(
        {{AgentKind::Claude, claude.string()}, {AgentKind::Codex, codex.string()}});
    EXPECT_EQ(ok("claude_command", {{"kind", "doctor"}}), std::string(59999, 'a') + "\n…");
    EXPECT_EQ(ok("claude_command", {{"kind", "mcp"}}), "only on stderr\n");
    EXPECT_EQ(refused("claude_command", {{"kind", "plugins"}}), claude.string() + " plugin list failed");
    EXPECT_EQ(ok("codex_command", {{"kind", "doctor"}}), std::string(60000, 'c'));
    EXPECT_EQ(ok("codex_command", {{"kind", "mcp"}}), std::string(60000, 'd') + "\n…");
    // A non-zero exit with text answers the text.
    EXPECT_EQ(ok("codex_command", {{"kind", "plugins"}}), "said on stderr\n");

    // Not found: each program's own text; detect_agent reports it instead.
    morvellan_server::provider::probe::set_configured_paths({});
    fs::remove(claude);
    fs::remove(codex);
    EXPECT_EQ(refused("claude_command", {{"kind", "doctor"}}), "Claude Code is not installed");
    EXPECT_EQ(refused("codex_command", {{"kind", "doctor"}}), "The Codex CLI is not installed");
    EXPECT_EQ(refused("claude_info"), "Claude Code is not installed");
    EXPECT_EQ(refused("codex_info"), "The Codex CLI is not installed");
    EXPECT_EQ(ok("detect_agent", {{"kind", "codex"}}),
              Json::parse(R"({"kind":"codex","installed":false,"version":null,"signedIn":false,)"
                          R"("detail":"Not installed"})"));
    EXPECT_EQ(ok("detect_agent", {{"kind", "gemini"}}),
              Json::parse(R"({"kind":"antigravity","installed":false,"version":null,"signedIn":false,)"
                          R"("detail":"Not installed"})"));
    EXPECT_TRUE(
        refused("detect_agent", {{"kind", "cursor"}}).starts_with("invalid args `kind` for command `detect_agent`: "));
}

TEST_F(CliCommands, InstallRunsNothingForAnyKind) {
    for (const char* program : {"curl", "sh", "npm", "powershell", "pwsh", "wget", "bash"}) script(program, "exit 0\n");
    const std::string other = "Setting up this CLI from Morvellan is for macOS and Linux for now.";
    const std::string antigravity =
        "Installing the Antigravity CLI from Morvellan is not available on Linux. Install it yourself, then set its "
        "path in Settings if it is not on PATH.";
    const struct {
        const char* kind;
        const std::string& text;
    } rows[] = {{"claude", other}, {"codex", other},        {"opencode", other},
                {"api", other},    {"gemini", antigravity}, {"antigravity", antigravity}};
    for (const auto& row : rows) EXPECT_EQ(refused("install_cli", {{"kind", row.kind}}), row.text) << row.kind;
    EXPECT_EQ(record(), "");
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "app-local/installers/install-antigravity.ps1"));
}

// The pinned CLIs, each with a private HOME (Codex's home outside /tmp, in the build tree).
TEST_F(CliCommands, RealClisDetectedAndDescribed) {
    MV_REQUIRE_PEER(claude, "claude");
    MV_REQUIRE_PEER(codex, "codex");
    fs::create_directories(morvellan_test::test_dir() / "tmp");
    ScopedEnv tmp("TMPDIR", (morvellan_test::test_dir() / "tmp").string());
    ScopedEnv no_anthropic("ANTHROPIC_API_KEY", std::nullopt);
    ScopedEnv no_openai("OPENAI_API_KEY", std::nullopt);
    ScopedEnv no_codex_key("CODEX_API_KEY", std::nullopt);
    ScopedEnv no_config("CLAUDE_CONFIG_DIR", std::nullopt);
    const fs::path homes = fs::current_path() / "codex-homes";
    fs::create_directories(homes);
    std::string pattern = (homes / "home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ScopedEnv codex_home("CODEX_HOME", pattern);
    // Codex's launcher is a node script.
    ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
    const fs::path peers = fs::path(std::getenv("MORVELLAN_PEERS_DIR")) / "node_modules/.bin";
    morvellan_server::provider::probe::set_configured_paths(
        {{AgentKind::Claude, (peers / "claude").string()}, {AgentKind::Codex, (peers / "codex").string()}});

    const Json claude_status = ok("detect_agent", {{"kind", "claude"}});
    EXPECT_EQ(claude_status["kind"], "claude");
    EXPECT_EQ(claude_status["installed"], true);
    EXPECT_EQ(claude_status["version"], "2.1.358");
    EXPECT_EQ(claude_status["signedIn"], false) << claude_status.dump();
    const Json codex_status = ok("detect_agent", {{"kind", "codex"}});
    EXPECT_EQ(codex_status, Json::parse(R"({"kind":"codex","installed":true,"version":"0.177.3","signedIn":false,)"
                                        R"("detail":"Not signed in — run `codex login`"})"));

    // Extra arguments are ignored.
    const Json claude_info = ok("claude_info", {{"unused", 1}});
    EXPECT_EQ(claude_info["path"], (peers / "claude").string());
    EXPECT_TRUE(claude_info["version"].get<std::string>().starts_with("2.1.358")) << claude_info["version"];
    EXPECT_TRUE(claude_info["features"].is_array());
    // No catalogue in the private home yet.
    EXPECT_EQ(claude_info["models"], Json::array());
    const Json codex_info = ok("codex_info", {{"unused", 1}});
    EXPECT_EQ(codex_info["path"], (peers / "codex").string());
    EXPECT_NE(codex_info["version"].get<std::string>().find("0.177.3"), std::string::npos) << codex_info["version"];
    ASSERT_TRUE(codex_info["features"].is_array() && !codex_info["features"].empty());
    EXPECT_EQ(codex_info["features"][0].size(), 3u);
    ASSERT_TRUE(codex_info["models"].is_array() && !codex_info["models"].empty());
    EXPECT_EQ(codex_info["models"][0].size(), 7u);

    // A real diagnostic of each: no servers configured in the private homes.
    EXPECT_FALSE(ok("claude_command", {{"kind", "mcp"}}).get<std::string>().empty());
    EXPECT_FALSE(ok("codex_command", {{"kind", "mcp"}}).get<std::string>().empty());
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

}  // namespace
}  // namespace morvellan::commands
