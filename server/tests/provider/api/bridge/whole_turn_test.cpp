// Whole api turns with the real child: the server starts this test program as its `--api-bridge`
// child through the api kind's own table entry, and the child's scripted loop talks the bridge's
// protocol with the application side.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/turn/kinds.h"
#include "support/read_file.h"
#include "system/fs/folders.h"
#include "system/helpers.h"

namespace morvellan_server::provider::api {
namespace {

using types::AgentKind;
namespace out = events;

class ApiBridgeWholeTurn : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        // The api kind's entry as it is, its child told which loop to run and marked as the test's.
        provider::turn::KindEntry entry = provider::turn::kind_entry(AgentKind::Api);
        entry.launch_env = [](const provider::turn::LaunchInput&) -> Result<provider::turn::EnvPairs> {
            const std::filesystem::path tmp = morvellan_test::test_dir() / "tmp";
            std::filesystem::create_directories(tmp);
            const std::string marker = morvellan_test::test_marker();
            const auto eq = marker.find('=');
            return provider::turn::EnvPairs{{"MORVELLAN_TEST_BRIDGE_LOOP", "wait"},
                                            {"TMPDIR", tmp.string()},
                                            {marker.substr(0, eq), marker.substr(eq + 1)}};
        };
        provider::turn::install(AgentKind::Api, entry);
        morvellan_test::without_bus();
        MV_ASSERT_OK(config::save_provider(morvellan_test::api_provider("", "Main", "http://127.0.0.1:9/v1", {"gpt"}),
                                           config::SetKey{"sk-test"}));
    }
    void TearDown() override {
        provider::turn::install(AgentKind::Api, {});
        TurnTest::TearDown();
    }

    void add_api_chat(const std::string& id) {
        add_chat(id);
        MV_ASSERT_OK(server().store->update_thread(id, [](types::Thread& chat) {
            chat.agent = AgentKind::Api;
            chat.accessMode = types::AccessMode::Supervised;
            chat.model = "main/gpt";
        }));
    }
    std::string texts(const std::string& chat_id) {
        std::string all;
        for (const auto& delta : events_of<out::TextDelta>(chat_id)) all += delta.text;
        return all;
    }
    bool wait_text(const std::string& chat_id, const std::string& part) {
        return wait_recorded([&] { return texts(chat_id).find(part) != std::string::npos; });
    }
    static std::filesystem::path session_file(const std::string& id) {
        return morvellan_server::folders().data / "api-sessions" / (id + ".json");
    }
};

TEST_F(ApiBridgeWholeTurn, ATurnIsCheckedAskedSteeredStoppedAndContinuedByTheNext) {
    add_api_chat("c");
    MV_ASSERT_OK(start("c", "hello"));
    // The request reached the child, which saved its message and announced the session; the check
    // was answered at once by the screen, the approval is a card.
    ASSERT_TRUE(wait_event("c", "approvalRequested"));
    ASSERT_TRUE(wait_text("c", "messages 1;check allowed;"));
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].approval.title, "Run a command");
    const std::string id = stored("c").sessionId.value_or("");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(morvellan_test::read_file(session_file(id)),
              R"({"context":0,"messages":[{"content":"hello","role":"user"}],"model":"gpt"})");

    // The user writes while the approval waits: the steer reaches the waiting loop.
    auto sent =
        orchestration::messages::send::send_message(server().message_services(), "c", "and the docs", {}, false);
    MV_ASSERT_OK(sent);
    EXPECT_TRUE(sent->steer);
    ASSERT_TRUE(wait_text("c", "steer and the docs;"));

    // Stopped in the middle of the wait: the child goes, and nothing of it is left.
    orchestration::turn::runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(settled());

    // The next turn continues the session from its file.
    MV_ASSERT_OK(start("c", "again"));
    ASSERT_TRUE(wait_event("c", "approvalRequested"));
    ASSERT_TRUE(wait_text("c", "messages 2;"));
    EXPECT_EQ(stored("c").sessionId, id);
    EXPECT_EQ(morvellan_test::read_file(session_file(id)),
              R"({"context":0,"messages":[{"content":"hello","role":"user"},{"content":"again","role":"user"}],)"
              R"("model":"gpt"})");
    orchestration::turn::runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(settled());
}

}  // namespace
}  // namespace morvellan_server::provider::api
