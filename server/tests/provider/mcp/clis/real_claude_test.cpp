// The pinned Claude Code CLI with the MCP arguments of a launch, against the model stand-in: the
// own server through this binary's proxy mode, and a server of Claude's own file that is the same
// launch as a shared server, served by the pool's copy over the relay.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/relay/relay_support.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "system/helpers.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;

// The init line of Claude's stream, or null.
json::Value init_line(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        auto value = json::parse(std::string_view(out).substr(start, end - start));
        if (value && value->is_object() && value->value("subtype", "") == "init") return *value;
        start = end + 1;
    }
    return nullptr;
}

// How many processes running the program descend from the process.
std::size_t running_under(const std::string& program, pid_t ancestor) {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc");
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || morvellan_test::command_line(pid).find(program) == std::string::npos) continue;
        for (auto info = morvellan_test::proc_info(pid); info && info->ppid > 1;
             info = morvellan_test::proc_info(info->ppid)) {
            if (info->ppid == ancestor) {
                ++count;
                break;
            }
        }
    }
    if (dir) ::closedir(dir);
    return count;
}

TEST(CliMcpRealClaude, TheOwnServerAndAClaudeServerServedByThePool) {
    MV_REQUIRE_PEER(claude, "claude");
    MV_REQUIRE_PEER(everything, "mcp-server-everything");
    morvellan_test::start_relay();
    ASSERT_TRUE(relay::relay_running());
    const std::string marker = morvellan_test::test_marker();
    const std::string mark_value = marker.substr(marker.find('=') + 1);
    config::McpServer shared;
    shared.command = everything.string();
    shared.args = {"stdio"};
    shared.env = {{"MORVELLAN_TEST_MARK", mark_value}};
    shared.share = true;
    morvellan_test::pool_servers({{"pool-everything", shared}});
    ASSERT_EQ(morvellan_test::wait_marked_count(marker, 1, std::chrono::seconds(60)), 1u) << "the pool's copy runs";

    // The same program in Claude's own file, under a name of its own.
    const json::Value own_file{{"mcpServers",
                                {{"everything",
                                  {{"type", "stdio"},
                                   {"command", everything.string()},
                                   {"args", {"stdio"}},
                                   {"env", {{"MORVELLAN_TEST_MARK", mark_value}}}}}}}};
    morvellan_test::write_file(fs::path(std::getenv("HOME")) / ".claude.json", own_file.dump());
    const fs::path project = test_dir() / "proj";
    fs::create_directories(project);
    fs::create_directories(test_dir() / "tmp");

    morvellan_test::ModelStandin model;
    system::process::Command command{
        claude.string(),
        {"-p", R"(TOOL: mcp__everything__echo {"message":"through the pool"})", "--output-format", "stream-json",
         "--verbose", "--allowedTools", "mcp__everything__echo"}};
    for (auto& arg : mcp_launch_args(types::AgentKind::Claude, project.string(), "chat-7")) {
        command.args.push_back(std::move(arg));
    }
    command.cwd = project;
    command.set_env("TMPDIR", (test_dir() / "tmp").string())
        .set_env("ANTHROPIC_BASE_URL", model.base_url())
        .set_env("ANTHROPIC_API_KEY", "sk-stand-in")
        .set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
        .remove_env("CLAUDE_CONFIG_DIR")
        .remove_env("MORVELLAN_TEST_MARK");
    command.stdin_stream = system::process::NullStream{};
    command.stdout_stream = system::process::PipeStream{};
    command.stderr_stream = system::process::NullStream{};
    auto child = system::process::spawn(command);
    MV_ASSERT_OK(child);

    // From the init line (its servers connected) to the end, no copy of the server may run under
    // Claude: only the pool's.
    const pid_t claude_pid = child->pid();
    std::size_t under_claude = 0;
    bool seen_init = false;
    auto capture = system::process::capture_output(
        *child,
        {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180), .done = [&](std::string_view out) {
             seen_init = seen_init || !init_line(std::string(out)).is_null();
             if (seen_init) under_claude = std::max(under_claude, running_under(everything.string(), claude_pid));
             return false;
         }});
    MV_ASSERT_OK(capture);
    const json::Value init = init_line(capture->out);
    ASSERT_TRUE(init.is_object()) << capture->out;

    std::vector<std::string> servers;
    for (const auto& server : init.value("mcp_servers", json::Value::array())) {
        servers.push_back(server.value("name", "") + ":" + server.value("status", ""));
    }
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ(servers, (std::vector<std::string>{"everything:connected", "morvellan:connected"})) << init.dump();
    const json::Value tools = init.value("tools", json::Value::array());
    for (const char* tool : {"mcp__morvellan__request_secret", "mcp__everything__echo"}) {
        EXPECT_NE(std::find(tools.begin(), tools.end(), json::Value(tool)), tools.end())
            << tool << " in " << init.dump();
    }
    EXPECT_TRUE(seen_init);
    EXPECT_EQ(under_claude, 0u);
    EXPECT_NE(capture->out.find("Echo: through the pool"), std::string::npos) << capture->out;
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
