// No program the shell started outlives it, however it ends: a title call the model holds when the
// shell quits, and an agent that will not stop by itself when the shell is killed. The turn tests'
// scripted agent is the Claude kind (the morvellan_test_headless_agent build).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell built with the test agent layer"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::command_line;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::kHangGuard;
using morvellan_test::test_marker;
using EnvChange = morvellan_server::system::process::EnvChange;

class HeadlessLeftovers : public ::testing::Test {
protected:
    // Each turn start takes the next step list; `env` is added to the shell's environment.
    HeadlessClient& start(const std::vector<std::vector<std::string>>& scripts, std::vector<EnvChange> env = {}) {
        const fs::path file = morvellan_test::test_dir() / "scripts.json";
        morvellan_test::write_file(file, Json(scripts).dump());
        env.push_back({"MORVELLAN_TEST_AGENT_SCRIPTS", file.string()});
        shell_.emplace(MORVELLAN_TEST_HEADLESS_AGENT, std::move(env));
        return *shell_;
    }
    std::string new_chat() {
        const Json chat = shell_->ok(
            "create_thread", {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
        EXPECT_TRUE(chat.contains("id")) << chat.dump();
        return chat.value("id", "");
    }
    void send(const std::string& chat, const std::string& text) {
        shell_->ok("send_message",
                   {{"threadId", chat}, {"text", text}, {"attachments", Json::array()}, {"queue", false}});
    }
    bool saw_text(const std::string& chat, const std::string& text) {
        return static_cast<bool>(shell_->wait_line([&](const Json& line) {
            if (!line.is_object() || line.value("event", "") != "agent-event") return false;
            const Json& payload = line["payload"];
            return payload.value("threadId", "") == chat && payload["event"].value("type", "") == "textDelta" &&
                   payload["event"].value("text", "") == text;
        }));
    }
    void expect_nothing_left() {
        shell_.reset();
        morvellan_test::expect_nothing_marked_left();
    }

    morvellan_test::StandInInit init_;
    std::optional<HeadlessClient> shell_;
};

// The first message's title call runs the real Claude CLI, whose request the model holds; the
// shell quits right behind the message, while the call waits. The call's process goes with the
// shell, although its own deadline ran on a thread of the shell.
TEST_F(HeadlessLeftovers, QuitRightBehindAFirstMessageEndsItsTitleCall) {
    MV_REQUIRE_PEER(cli, "claude");
    morvellan_test::ModelStandin model;
    const fs::path dir = morvellan_test::test_dir();
    fs::create_directories(dir / "tmp");
    // The CLI is found by its name on the PATH.
    const fs::path bin = fs::path(std::getenv("MORVELLAN_PEERS_DIR")) / "node_modules" / ".bin";
    const char* path = std::getenv("PATH");
    const std::string marker = test_marker();
    HeadlessClient& shell =
        start({{"echo-input", "exit 0"}}, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"TMPDIR", (dir / "tmp").string()},
                                           {"ANTHROPIC_BASE_URL", model.base_url()},
                                           {"ANTHROPIC_API_KEY", "sk-stand-in"},
                                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                           {"CLAUDE_CONFIG_DIR", std::nullopt},
                                           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}});
    send(new_chat(), "HOLD this title\nwhy does quitting leave programs behind?");
    ASSERT_EQ(model.wait_held(1, kHangGuard), 1u) << shell.stderr_text();
    std::vector<pid_t> titles;
    for (pid_t pid : morvellan_test::marked_processes(marker)) {
        if (command_line(pid).find("Generate a title") != std::string::npos) titles.push_back(pid);
    }
    ASSERT_FALSE(titles.empty()) << "the held request came from no title call";

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    for (pid_t pid : titles) EXPECT_TRUE(morvellan_test::wait_gone(pid, std::chrono::seconds(20))) << command_line(pid);
    expect_nothing_left();
}

// An agent mid-turn that ignores SIGTERM, the end of its input and the broken pipe its next write
// meets: the shell is killed, so none of its exit path runs, and the agent still goes.
TEST_F(HeadlessLeftovers, AKilledShellTakesItsRunningAgentWithIt) {
    HeadlessClient& shell =
        start({{"ignore-term", "ignore-pipe", "echo-input", "out " + Json{{"t", "text"}, {"text", "working"}}.dump(),
                "wait-eof", "out " + Json{{"t", "text"}, {"text", "still here"}}.dump(), "hang"}});
    const std::string chat = new_chat();
    send(chat, "go");
    ASSERT_TRUE(saw_text(chat, "working"));
    // The agent and the sleep of its loop, or the agent alone between two sleeps.
    ASSERT_GE(morvellan_test::marked_processes(test_marker()).size(), 1u);

    shell.kill();
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->signal, SIGKILL);
    expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
