// Whole api turns through the server: the real api entry of the agent layer (its lines, parser and
// redaction), with the scripted stand-in agent in the bridge's place, writing bridge event lines and
// keeping the lines it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "logging/files/sink.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/turn_fixture.h"
#include "persistence/store/changes_messages.h"
#include "provider/api/config/folder.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/api/turn/turn.h"
#include "provider/mcp/config/server_list.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/relay/relay_support.h"
#include "provider/turn/kinds.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "threads/ops.h"

namespace morvellan_server::provider::api::turn {
namespace {

using types::AgentKind;
namespace out = events;

// An api event line for the stand-in to print.
std::string event(json::Value members) { return "out " + json::write_text(members); }

class ApiTurnWhole : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        provider::turn::KindEntry entry = provider::turn::kind_entry(AgentKind::Api);
        const provider::turn::KindEntry stand_in = morvellan_test::test_layer();
        entry.program = stand_in.program;
        entry.launch_args = stand_in.launch_args;
        provider::turn::install(AgentKind::Api, entry);
    }
    void TearDown() override {
        provider::turn::install(AgentKind::Api, {});
        TurnTest::TearDown();
    }

    void add_api_chat(const std::string& id, types::AccessMode mode) {
        add_chat(id);
        MV_ASSERT_OK(server().store->update_thread(id, [mode](types::Thread& chat) {
            chat.agent = AgentKind::Api;
            chat.accessMode = mode;
        }));
    }
    // The lines the stand-in read after the first one, from its file.
    static std::vector<std::string> read_lines(const std::filesystem::path& file) {
        std::vector<std::string> lines;
        const std::string text = morvellan_test::read_file(file);
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(text.substr(from, end - from));
        return lines;
    }
    std::filesystem::path kept = morvellan_test::test_dir() / "read.jsonl";
};

// Every file below the folder that holds the text, leaving out one subfolder.
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::filesystem::path& skipped,
                                       std::string_view text) {
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && morvellan_test::read_file(it->path()).find(text) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

TEST_F(ApiTurnWhole, TheRequestLineReachesTheChildAndNoLogOrStoreHoldsItsSecrets) {
    constexpr std::string_view kKey = "sk-main-canary-19f3";
    constexpr std::string_view kHeader = "hv-main-canary-77a0";
    constexpr std::string_view kVisionKey = "sk-vision-canary-c4d2";
    // Put back for the tests that follow in this process.
    const auto kept = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    const morvellan_test::ScopedEnv runtime("XDG_RUNTIME_DIR", kept("XDG_RUNTIME_DIR"));
    const morvellan_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", kept("DBUS_SESSION_BUS_ADDRESS"));
    const morvellan_test::ScopedEnv display("DISPLAY", kept("DISPLAY"));
    morvellan_test::without_bus();
    auto main = morvellan_test::api_provider("", "Main", "https://main.example/v1", {"gpt"});
    main.headers = {{"X-Org", std::string(kHeader)}};
    MV_ASSERT_OK(config::save_provider(main, config::SetKey{std::string(kKey)}));
    MV_ASSERT_OK(config::save_provider(morvellan_test::api_provider("", "Vis", "http://127.0.0.1:9/v1", {"see"}),
                                       config::SetKey{std::string(kVisionKey)}));
    add_api_chat("c", types::AccessMode::Auto);
    MV_ASSERT_OK(server().store->update_thread("c", [](types::Thread& chat) { chat.model = "main/gpt"; }));
    MV_ASSERT_OK(server().store->update_settings([](settings::Settings& s) { s.visionModel = "vis/see"; }));
    logging::files::agents_sink().set_level(logging::LogLevel::Trace);

    const std::filesystem::path child = morvellan_test::test_dir() / "child";
    std::filesystem::create_directories(child);
    add_scripts({{"save " + (child / "first.jsonl").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    logging::files::agents_sink().flush();

    const auto seen = launches();
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<std::string> got = read_lines(child / "first.jsonl");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], start_turn(seen[0]));
    const json::Value request = json::parse(got[0]).value();
    EXPECT_EQ(request["apiKey"], kKey);
    EXPECT_EQ(request["headers"], (json::Value{{"X-Org", kHeader}}));
    EXPECT_EQ(request["vision"]["apiKey"], kVisionKey);
    EXPECT_EQ(request["imagesOk"], false);
    EXPECT_EQ(request["model"], "gpt");
    EXPECT_EQ(request["provider"], "Main");
    EXPECT_EQ(request["root"], project_dir().string());
    EXPECT_EQ(request["mode"], "auto");

    // The logs saw the line, redacted; the keys stay in the key file of the configuration folder.
    const auto& folders = morvellan_server::folders();
    EXPECT_FALSE(files_holding(folders.logs, child, R"("model":"gpt")").empty());
    for (const std::string_view secret : {kKey, kHeader, kVisionKey})
        EXPECT_EQ(files_holding(morvellan_test::test_dir(), child, secret),
                  std::vector<std::string>{(*config::config_folder() / "api-keys.json").string()})
            << secret;
}

TEST_F(ApiTurnWhole, ACheckNoRuleCanDenyIsAllowedAtOnce) {
    add_api_chat("c", types::AccessMode::Auto);
    add_scripts({{"read-input",
                  event({{"detail", "src/a.c"},
                         {"id", "call_1"},
                         {"kind", "edit"},
                         {"resources", json::Value::array({"src/a.c"})},
                         {"title", "Edit a file"},
                         {"type", "api.check"}}),
                  "save " + kept.string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(read_lines(kept),
              std::vector<std::string>{R"({"allow":true,"answers":{},"id":"call_1","type":"reply"})"});
    EXPECT_TRUE(events_of<out::ApprovalRequested>("c").empty());
}

TEST_F(ApiTurnWhole, AnApprovalIsAPendingCardAndASteerWaitsBesideIt) {
    add_api_chat("c", types::AccessMode::Supervised);
    add_scripts({{"read-input",
                  event({{"detail", "rm -rf build"},
                         {"id", "call_2"},
                         {"kind", "command"},
                         {"resources", json::Value::array({"rm -rf build"})},
                         {"title", "Run a command"},
                         {"type", "api.approval"}}),
                  "save " + kept.string(), event({{"type", "api.steered"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "approvalRequested"));
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].approval.title, "Run a command");
    EXPECT_EQ(asked[0].approval.detail, "rm -rf build");
    EXPECT_EQ(asked[0].approval.kind, types::PermissionKind::Command);
    // The user writes while the request waits: the steer reaches the child as it is.
    auto sent =
        orchestration::messages::send::send_message(server().message_services(), "c", "and the docs", {}, false);
    MV_ASSERT_OK(sent);
    EXPECT_TRUE(sent->steer);
    ASSERT_TRUE(settled());
    EXPECT_EQ(read_lines(kept), std::vector<std::string>{R"({"images":[],"text":"and the docs","type":"steer"})"});
}

TEST_F(ApiTurnWhole, ACheckOfNoKnownKindIsAsked) {
    add_api_chat("c", types::AccessMode::FullAccess);
    add_scripts({{"read-input",
                  event({{"id", "call_3"}, {"kind", "teleport"}, {"title", "Odd"}, {"type", "api.check"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].approval.title, "Odd");
}

TEST_F(ApiTurnWhole, TheCompactWindowChangesMidTurn) {
    add_api_chat("c", types::AccessMode::Auto);
    add_scripts({{"read-input", "save " + kept.string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    MV_ASSERT_OK(threads::ops::set_thread_compact_window(server(), "c", 5000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(read_lines(kept), std::vector<std::string>{R"({"type":"compactWindow","window":5000})"});
}

std::string mcp_call(const std::string& id, const std::string& server, const std::string& tool) {
    return event(
        {{"arguments", {{"q", "x"}}}, {"id", id}, {"server", server}, {"tool", tool}, {"type", "api.mcp_call"}});
}

// The threads running tool calls now.
int tool_call_workers() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (morvellan_test::read_file(task.path() / "comm").starts_with("mcp-tool-call")) ++n;
    }
    return n;
}

TEST_F(ApiTurnWhole, McpCallsRunOnAWorkerAndAnswerWithThePoolsResult) {
    morvellan_test::pool_servers({{"docs", morvellan_test::relay_stand_in()}});
    add_api_chat("c", types::AccessMode::Auto);
    add_scripts({{"read-input", mcp_call("call_4", "docs", "echo"), mcp_call("call_5", "gone", "search"),
                  mcp_call("call_6", "morvellan", "job_list"), mcp_call("call_9", "morvellan", "bash"),
                  "save " + kept.string(), "save " + kept.string(), "save " + kept.string(), "save " + kept.string(),
                  event({{"delta", "done"}, {"type", "api.text"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    std::vector<std::string> lines = read_lines(kept);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            R"({"error":false,"id":"call_4","output":"{\"arguments\":{\"q\":\"x\"},\"name\":\"echo\"}","type":"reply"})",
            R"({"error":false,"id":"call_6","output":"No background jobs","type":"reply"})",
            R"({"error":true,"id":"call_5","output":"The MCP server gone is not running","type":"reply"})",
            R"({"error":true,"id":"call_9","output":"command is required","type":"reply"})"}));
    EXPECT_EQ(stored("c").messages.back().text, "done");
    MV_EXPECT_OK(mcp::config::remove_server("docs"));
}

TEST_F(ApiTurnWhole, AStoppedTurnEndsItsToolCallAndTheReplyIsDropped) {
    morvellan_test::pool_servers({{"docs", morvellan_test::relay_stand_in()}});
    add_api_chat("c", types::AccessMode::Auto);
    add_api_chat("d", types::AccessMode::Auto);
    // One agent hangs and is stopped, the other ends by itself: both calls are still running.
    add_scripts({{"read-input", mcp_call("call_7", "docs", "stall"), "hang"},
                 {"read-input", mcp_call("call_8", "docs", "stall"), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    int counts = 0;
    const auto count = [&] {
        ++counts;
        return json::parse(mcp::pool::call_tool("docs", "count", json::Value::object(), {}).second).value();
    };
    // Every count is a request too: past the handshake and the listing, the stalled call came.
    ASSERT_TRUE(morvellan_test::eventually([&] { return count()["requests"].get<int>() - counts >= 3; }));
    orchestration::turn::runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(settled());
    MV_ASSERT_OK(start("d"));
    ASSERT_TRUE(settled());
    // Each call was given up at the server, and no worker is left waiting.
    EXPECT_TRUE(morvellan_test::eventually([&] { return count()["cancels"].get<int>() == 2; }));
    EXPECT_TRUE(morvellan_test::eventually([] { return tool_call_workers() == 0; }));
    MV_EXPECT_OK(mcp::config::remove_server("docs"));
}

TEST_F(ApiTurnWhole, SessionIdSavedAndALostSessionRunsOnceMore) {
    add_api_chat("c", types::AccessMode::Auto);
    add_scripts({{"read-input", event({{"id", "sess-1"}, {"type", "api.session"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(stored("c").sessionId, "sess-1");

    add_scripts({{"read-input", event({{"type", "api.session_lost"}}), "exit 0"},
                 {"read-input", event({{"id", "sess-2"}, {"type", "api.session"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    const auto seen = launches();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].session_id, "sess-1");
    EXPECT_EQ(seen[2].session_id, std::nullopt);
    EXPECT_EQ(stored("c").sessionId, "sess-2");
}

TEST_F(ApiTurnWhole, StopEndsAChildThatIgnoresTermWithItsGrandchild) {
    add_api_chat("c", types::AccessMode::Auto);
    const auto ready = flag("ready");
    add_scripts({{"ignore-term", "grandchild", "touch " + ready.string(), "hang"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(morvellan_test::eventually([&] { return std::filesystem::exists(ready); }));
    orchestration::turn::runner::stop_turn(server().turns, "c");
    // The reader ends only once nothing holds the output open: the grandchild is gone too.
    ASSERT_TRUE(settled());
}

}  // namespace
}  // namespace morvellan_server::provider::api::turn
