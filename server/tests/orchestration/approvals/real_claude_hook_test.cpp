// The pinned Claude Code CLI with this program's permission hook before its tool calls: the hook
// process (this test program in its --permission-hook mode) asks the program's relay, which hands
// the call to the application's hook request handler. Against the model stand-in; skipped when
// the CLI is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/approvals/approval_fixture.h"
#include "orchestration/turn/runner/stop.h"
#include "provider/mcp/relay/handlers.h"
#include "provider/mcp/relay/relay.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/turn/kinds.h"
#include "support/model_standin.h"
#include "support/peers.h"

namespace morvellan_test {
namespace {

namespace hooks = approvals::hooks;
using ms::types::ApprovalStatus;

// The program's relay, with this test's server as its hook handler: the handler is registered
// once per process, so it reaches the server through this pointer.
struct RelayHandler {
    std::atomic<ms::Server*> server{nullptr};
    std::atomic<std::size_t> answered{0};
};
RelayHandler& relay_handler() {
    static RelayHandler handler;
    return handler;
}

void start_relay(ms::Server& server) {
    relay_handler().server = &server;
    ms::provider::mcp::relay::register_hook_request_handler(
        [](const ms::json::Value& hook, const ms::provider::mcp::relay::CancelCheck& cancelled) {
            ms::Server* live = relay_handler().server.load();
            if (live == nullptr) return hooks::deny_reply(ms::provider::mcp::relay::kClosing);
            auto services = live->approval_services();
            auto reply = hooks::handle_hook_request(services, hook, cancelled);
            ++relay_handler().answered;
            return reply;
        });
    ms::provider::mcp::relay::spawn_relay();
}

class PermissionHookRealClaude : public ApprovalTest {
protected:
    void SetUp() override {
        ApprovalTest::SetUp();
        MV_REQUIRE_PEER(cli, "claude");
        std::filesystem::create_directories(test_dir() / "tmp");
        auto entry = ms::provider::turn::kind_entry(Kind::Claude);
        entry.program = claude_at_standin(cli, model_.base_url());
        ms::provider::turn::install(Kind::Claude, entry);
        start_relay(server());
        ASSERT_TRUE(eventually([] { return ms::provider::mcp::relay::relay_info().has_value(); }));
        relay_on_ = true;
    }
    void TearDown() override {
        // The relay's handlers reach the server: they end, and the relay with them, before it goes.
        if (relay_on_) {
            if (!settled()) ADD_FAILURE() << "a turn did not end";
            ms::orchestration::turn::runner::stop_all_turns(server().turns);
            settled();
            relay_handler().server = nullptr;
        }
        ApprovalTest::TearDown();
    }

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
    bool relay_on_ = false;
    std::size_t answered_before_ = relay_handler().answered.load();
};

TEST_F(PermissionHookRealClaude, ARefusingRuleStopsTheCommandWithItsText) {
    add_chat("c");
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
    add_chat("c");
    const auto file = project_dir() / "made.txt";
    MV_ASSERT_OK(start("c", "BASH: make -v > /dev/null; echo made > " + file.string()));
    ASSERT_TRUE(
        wait_recorded([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    const auto asked = events_of<out::ApprovalRequested>("c").at(0);
    EXPECT_EQ(asked.approval.status, ApprovalStatus::Pending);
    EXPECT_EQ(asked.approval.title, "Run command");
    MV_ASSERT_OK(server().respond_approval("c", asked.approval.id, true, {}, std::nullopt));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_EQ(read_file(file), "made\n");
    EXPECT_EQ(relay_handler().answered.load() - answered_before_, 1u) << "the card was the hook's";
    EXPECT_EQ(events_of<out::ApprovalRequested>("c").size(), 1u) << "Claude's own request was answered from the yes";
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, ANoIsTheDecline) {
    add_chat("c");
    const auto file = project_dir() / "made.txt";
    MV_ASSERT_OK(start("c", "BASH: make -v > /dev/null; echo made > " + file.string()));
    ASSERT_TRUE(
        wait_recorded([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)));
    MV_ASSERT_OK(server().respond_approval("c", events_of<out::ApprovalRequested>("c").at(0).approval.id, false, {},
                                           std::nullopt));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_NE(tool_results("c").find(std::string(hooks::kUserDeclined)), std::string::npos) << tool_results("c");
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, AMonitorCallIsAsked) {
    add_chat("c");
    MV_ASSERT_OK(start("c", R"(TOOL: Monitor {"command":"make -v","description":"watch"})"));
    ASSERT_TRUE(
        wait_recorded([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)))
        << ::testing::PrintToString(shown("c"));
    const auto asked = events_of<out::ApprovalRequested>("c").at(0);
    EXPECT_EQ(asked.approval.kind, PermissionKind::Command);
    MV_ASSERT_OK(server().respond_approval("c", asked.approval.id, false, {}, std::nullopt));
    ASSERT_TRUE(finished("c"));
    ASSERT_TRUE(retire("c"));
}

TEST_F(PermissionHookRealClaude, AStopWhileACardWaitsReleasesTheHook) {
    add_chat("c");
    MV_ASSERT_OK(start("c", "BASH: make -v"));
    ASSERT_TRUE(
        wait_recorded([&] { return !events_of<out::ApprovalRequested>("c").empty(); }, std::chrono::seconds(120)));
    const std::size_t before = relay_handler().answered.load();
    ms::orchestration::turn::runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(eventually([&] { return relay_handler().answered.load() > before; }, std::chrono::seconds(30)));
    ASSERT_TRUE(settled());
}

TEST_F(PermissionHookRealClaude, RulesOnAServerWhoseNameClaudeRewrites) {
    if (!add_everything_server("e.v x")) GTEST_SKIP() << "server-everything is not installed";
    add_chat("c");
    set_rules({{"m1", PermissionKind::Mcp, "e.v x", Effect::Deny}});
    MV_ASSERT_OK(start("c", R"(TOOL: mcp__e_v_x__echo {"message":"hi"})"));
    ASSERT_TRUE(finished("c")) << ::testing::PrintToString(shown("c"));
    EXPECT_NE(tool_results("c").find(std::string(hooks::kRuleRefuses)), std::string::npos) << tool_results("c");
    ASSERT_TRUE(retire("c"));

    set_rules({{"m2", PermissionKind::Mcp, "e.v x", Effect::Ask}});
    add_chat("d");
    MV_ASSERT_OK(start("d", R"(TOOL: mcp__e_v_x__echo {"message":"hi"})"));
    ASSERT_TRUE(
        wait_recorded([&] { return !events_of<out::ApprovalRequested>("d").empty(); }, std::chrono::seconds(120)))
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
