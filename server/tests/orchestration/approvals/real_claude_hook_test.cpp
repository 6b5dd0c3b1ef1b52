// The pinned Claude Code CLI with this program's permission hook before its tool calls: the hook
// process (this test program in its --permission-hook mode) asks a relay on loopback, which hands
// the call to the application's hook request handler. Against the model stand-in; skipped when
// the CLI is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/approvals/approval_fixture.h"
#include "orchestration/turn/runner/stop.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/turn/kinds.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "system/host/command.h"
#include "system/write_all.h"

namespace morvellan_test {
namespace {

namespace hooks = approvals::hooks;
using ms::types::ApprovalStatus;

// A relay on 127.0.0.1 that hands each request's hook to the handler on a thread of its own and
// writes its reply, as the application's relay does; the hook's closed connection is its cancel.
class HookRelay {
public:
    explicit HookRelay(ms::Server& server) : server_(server) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        ::listen(fd_, 16);
        ms::provider::mcp::relay::set_relay_info(ms::provider::mcp::relay::RelayInfo{ntohs(address.sin_port), "tk"});
        accept_ = std::thread([this] { serve(); });
    }
    ~HookRelay() {
        ms::provider::mcp::relay::set_relay_info(std::nullopt);
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        for (auto& t : connections_) t.join();
    }
    std::size_t answered() const { return answered_.load(); }

private:
    void serve() {
        while (true) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            connections_.emplace_back([this, client] { answer(client); });
        }
    }
    void answer(int client) {
        std::string line;
        char c = 0;
        while (::recv(client, &c, 1, 0) == 1 && c != '\n') line += c;
        ms::json::Value reply = hooks::deny_reply("bad request");
        if (auto request = ms::json::parse(line); request && request->is_object() && (*request)["token"] == "tk") {
            auto services = server_.approval_services();
            reply = hooks::handle_hook_request(services, (*request)["hook"], [client] {
                pollfd p{client, POLLRDHUP, 0};
                return ::poll(&p, 1, 0) > 0;
            });
        }
        (void)ms::system::write_all(client, ms::json::write_text(reply) + "\n");
        ::close(client);
        ++answered_;
    }

    ms::Server& server_;
    int fd_ = -1;
    std::thread accept_;
    std::vector<std::thread> connections_;
    std::atomic<std::size_t> answered_{0};
};

class PermissionHookRealClaude : public ApprovalTest {
protected:
    void SetUp() override {
        ApprovalTest::SetUp();
        MV_REQUIRE_PEER(cli, "claude");
        std::filesystem::create_directories(test_dir() / "tmp");
        auto entry = ms::provider::turn::kind_entry(Kind::Claude);
        entry.program = [cli, url = model_.base_url()]() -> ms::Result<sp::Command> {
            sp::Command command = ms::system::host::hidden_command_path(cli);
            command.set_env("TMPDIR", (test_dir() / "tmp").string())
                .set_env("ANTHROPIC_BASE_URL", url)
                .set_env("ANTHROPIC_API_KEY", "sk-stand-in")
                .set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
                .remove_env("CLAUDE_CONFIG_DIR");
            const std::string marker = test_marker();
            const auto eq = marker.find('=');
            command.set_env(marker.substr(0, eq), marker.substr(eq + 1));
            return command;
        };
        ms::provider::turn::install(Kind::Claude, entry);
        relay_.emplace(server());
    }
    void TearDown() override {
        // The relay's handlers reach the server: they end, and the relay with them, before it goes.
        if (relay_) {
            if (!settled()) ADD_FAILURE() << "a turn did not end";
            ms::orchestration::turn::runner::stop_all_turns(server().turns);
            relay_.reset();
        }
        ApprovalTest::TearDown();
    }

    void add_supervised_chat(const std::string& id) { add_chat(id); }
    // server-everything as a user-scope server of Claude's own configuration.
    bool add_everything_server(const std::string& name) {
        auto program = peer_program("mcp-server-everything");
        if (!program) return false;
        const ms::json::Value config{
            {"mcpServers",
             {{name, {{"type", "stdio"}, {"command", program->string()}, {"args", ms::json::Value::array()}}}}}};
        std::ofstream(std::filesystem::path(std::getenv("HOME")) / ".claude.json") << config.dump();
        return true;
    }
    std::string tool_results(const std::string& chat) {
        std::string out;
        for (const auto& done : events_of<out::ToolFinished>(chat)) out += done.output.value_or("") + "\n";
        return out;
    }
    bool finished(const std::string& chat) {
        return eventually([&] { return idle(chat) || !events_of<out::TurnCompleted>(chat).empty(); },
                          std::chrono::seconds(120));
    }

    ModelStandin model_;
    std::optional<HookRelay> relay_;
};

TEST_F(PermissionHookRealClaude, ARefusingRuleStopsTheCommandWithItsText) {
    add_supervised_chat("c");
    const auto file = project_dir() / "gone.txt";
    std::ofstream(file) << "x";
    MV_ASSERT_OK(start("c", "BASH: rm -f " + file.string()));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_NE(tool_results("c").find(std::string(hooks::kRuleRefuses)), std::string::npos) << tool_results("c");
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].approval.status, ApprovalStatus::Denied);
    EXPECT_TRUE(asked[0].approval.auto_);
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, AnAskedCommandRunsAfterYesWithoutASecondCard) {
    add_supervised_chat("c");
    const auto file = project_dir() / "made.txt";
    MV_ASSERT_OK(start("c", "BASH: make -v > /dev/null; echo made > " + file.string()));
    ASSERT_TRUE(eventually([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    const auto asked = events_of<out::ApprovalRequested>("c").at(0);
    EXPECT_EQ(asked.approval.status, ApprovalStatus::Pending);
    EXPECT_EQ(asked.approval.title, "Run command");
    MV_ASSERT_OK(server().respond_approval("c", asked.approval.id, true, {}, std::nullopt));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(read_file(file), "made\n");
    EXPECT_EQ(relay_->answered(), 1u) << "the card was the hook's";
    EXPECT_EQ(events_of<out::ApprovalRequested>("c").size(), 1u) << "Claude's own request was answered from the yes";
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, ANoIsTheDecline) {
    add_supervised_chat("c");
    const auto file = project_dir() / "made.txt";
    MV_ASSERT_OK(start("c", "BASH: make -v > /dev/null; echo made > " + file.string()));
    ASSERT_TRUE(eventually([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)));
    MV_ASSERT_OK(server().respond_approval("c", events_of<out::ApprovalRequested>("c").at(0).approval.id, false, {},
                                           std::nullopt));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(tool_results("c").find(std::string(hooks::kUserDeclined)), std::string::npos) << tool_results("c");
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, AMonitorCallIsAsked) {
    add_supervised_chat("c");
    MV_ASSERT_OK(start("c", R"(TOOL: Monitor {"command":"make -v","description":"watch"})"));
    ASSERT_TRUE(eventually([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    const auto asked = events_of<out::ApprovalRequested>("c").at(0);
    EXPECT_EQ(asked.approval.kind, PermissionKind::Command);
    MV_ASSERT_OK(server().respond_approval("c", asked.approval.id, false, {}, std::nullopt));
    ASSERT_TRUE(finished("c"));
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, AStopWhileACardWaitsReleasesTheHook) {
    add_supervised_chat("c");
    MV_ASSERT_OK(start("c", "BASH: make -v"));
    ASSERT_TRUE(eventually([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)));
    const std::size_t before = relay_->answered();
    ms::orchestration::turn::runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(eventually([&] { return relay_->answered() > before; }, std::chrono::seconds(30)));
    ASSERT_TRUE(settled());
}

TEST_F(PermissionHookRealClaude, RulesOnAServerWhoseNameClaudeRewrites) {
    if (!add_everything_server("e.v x")) GTEST_SKIP() << "server-everything is not installed";
    add_supervised_chat("c");
    set_rules({{"m1", PermissionKind::Mcp, "e.v x", Effect::Deny}});
    MV_ASSERT_OK(start("c", R"(TOOL: mcp__e_v_x__echo {"message":"hi"})"));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_NE(tool_results("c").find(std::string(hooks::kRuleRefuses)), std::string::npos) << tool_results("c");
    ASSERT_TRUE(retire("c"));

    set_rules({{"m2", PermissionKind::Mcp, "e.v x", Effect::Ask}});
    add_supervised_chat("d");
    MV_ASSERT_OK(start("d", R"(TOOL: mcp__e_v_x__echo {"message":"hi"})"));
    ASSERT_TRUE(eventually([&] { return !events_of<out::ApprovalRequested>("d").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("d"));
    const auto asked = events_of<out::ApprovalRequested>("d").at(0);
    EXPECT_EQ(asked.approval.title, "Use e_v_x__echo");
    MV_ASSERT_OK(server().respond_approval("d", asked.approval.id, true, {}, std::nullopt));
    ASSERT_TRUE(finished("d")) << ::testing::PrintToString(shown("d"));
    EXPECT_EQ(events_of<out::ApprovalRequested>("d").size(), 1u);
    EXPECT_NE(tool_results("d").find("hi"), std::string::npos) << tool_results("d");
    ASSERT_TRUE(retire("d"));
}

}  // namespace
}  // namespace morvellan_test
