// Whole api turns through the server: the real api entry of the agent layer (its lines, parser and
// redaction), with the scripted stand-in agent in the bridge's place, writing bridge event lines and
// keeping the lines it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/turn_fixture.h"
#include "persistence/store/changes_messages.h"
#include "provider/api/turn/turn.h"
#include "provider/turn/kinds.h"
#include "support/read_file.h"
#include "threads/ops.h"

namespace morvellan_server::provider::api::turn {
namespace {

using types::AgentKind;
namespace out = orchestration::output;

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
    auto sent = orchestration::messages::send::send_message(server(), "c", "and the docs", {}, false);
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

TEST_F(ApiTurnWhole, AnMcpCallIsAnsweredAtOnceAsNotAvailable) {
    add_api_chat("c", types::AccessMode::Auto);
    add_scripts({{"read-input",
                  event({{"arguments", {{"q", "x"}}},
                         {"id", "call_4"},
                         {"server", "docs"},
                         {"tool", "search"},
                         {"type", "api.mcp_call"}}),
                  "save " + kept.string(), event({{"delta", "done"}, {"type", "api.text"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(read_lines(kept),
              std::vector<std::string>{
                  R"({"error":true,"id":"call_4","output":"MCP tools are not available yet","type":"reply"})"});
    EXPECT_EQ(stored("c").messages.back().text, "done");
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
