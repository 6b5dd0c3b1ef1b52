// Against the pinned Claude Code CLI (scripts/peers.sh); skipped when it is not installed.
#include <gtest/gtest.h>

#include "logging/files/sink.h"
#include "provider/claude/cli/info.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/runner.h"
#include "provider/probe/version.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::claude::cli {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedEnv;
using types::AgentKind;

constexpr const char* kNotSignedIn = "Not signed in \u2014 run `claude` to log in";

class RealClaude : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(installed, "claude");
        (void)installed;
        // npm's bin entry, a link to the native executable, as a user's PATH would hold it.
        bin = fs::path(std::getenv("MORVELLAN_PEERS_DIR")) / "node_modules/.bin/claude";
        fs::create_directories(dir / "tmp");
        probe::set_configured_paths({{AgentKind::Claude, bin.string()}});
    }
    void TearDown() override { probe::set_configured_paths({}); }

    fs::path dir = morvellan_test::test_dir();
    fs::path bin;
    ScopedEnv tmp{"TMPDIR", (morvellan_test::test_dir() / "tmp").string()};
    ScopedEnv no_key{"ANTHROPIC_API_KEY", std::nullopt};
    ScopedEnv no_config{"CLAUDE_CONFIG_DIR", std::nullopt};
};

TEST_F(RealClaude, CliInformation) {
    MV_ASSERT_OK_AND_ASSIGN(const auto info, claude_cli_info());
    EXPECT_EQ(info.version, "2.1.358 (Claude Code)");
    EXPECT_EQ(info.path, bin.string());
    EXPECT_EQ(probe::cli_version(AgentKind::Claude), "2.1.358");
}

TEST_F(RealClaude, SignInStatus) {
    // Without a key the CLI prints its answer pretty-printed and exits with 1.
    auto raw = probe::run_cli(AgentKind::Claude, {"auth", "status"});
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->success);
    EXPECT_NE(raw->stdout_text.find("\n  \"loggedIn\": false"), std::string::npos) << raw->stdout_text;
    probe::AgentStatus status;
    sign_in_status(status);
    EXPECT_FALSE(status.signedIn);
    EXPECT_EQ(status.detail, kNotSignedIn);

    ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test-key");
    probe::AgentStatus with_key;
    sign_in_status(with_key);
    EXPECT_TRUE(with_key.signedIn);
    EXPECT_EQ(with_key.detail, "Signed in with api_key");
}

TEST_F(RealClaude, DiagnosticCommandsGiveText) {
    for (auto command :
         {cli_info::CliCommand::Doctor, cli_info::CliCommand::McpList, cli_info::CliCommand::PluginList}) {
        MV_ASSERT_OK_AND_ASSIGN(const std::string text, claude_command_output(command));
        EXPECT_FALSE(text.empty()) << cli_info::command_args(command)[0];
    }
    MV_ASSERT_OK_AND_ASSIGN(const std::string mcp, claude_command_output(cli_info::CliCommand::McpList));
    EXPECT_NE(mcp.find("No MCP servers configured"), std::string::npos) << mcp;
}

TEST_F(RealClaude, VersionLogLine) {
    logging::files::LogSink sink("agents.log");
    MV_ASSERT_OK(sink.start(dir / "launch"));
    sink.set_level(logging::LogLevel::Info);
    probe::log_cli_version(AgentKind::Claude, sink);
    sink.flush();
    const std::string text = morvellan_test::read_file(dir / "launch/agent-claude.log");
    EXPECT_NE(text.find("[info] cli: Claude 2.1.358\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvellan_server::provider::claude::cli
