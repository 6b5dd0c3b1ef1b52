// The pinned Claude Code CLI as a project chat's agent against the model stand-in, with a primary
// agent in the project's own agents folder: what the model is handed, what the chat keeps, and
// what is published. Skipped when the CLI is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/chat/roles.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/output/ingest/live_agent_fixture.h"
#include "support/model_standin.h"
#include "system/helpers.h"

namespace morvellan_test {
namespace {

namespace send = ms::orchestration::messages::send;

const std::string kFromNowOn =
    "<agent name=\"reviewer\">\nFrom now on in this chat, act as the reviewer agent and follow these "
    "instructions:\n\nReview the change closely.\n</agent>";
const std::string kInThisChat =
    "<agent name=\"reviewer\">\nIn this chat, act as the reviewer agent and follow these "
    "instructions:\n\nReview the change closely.\n</agent>";

class AgentRolesEndToEnd : public RealClaudeTest {
protected:
    void SetUp() override {
        RealClaudeTest::SetUp();
        if (IsSkipped()) return;
        write_file(project_dir() / ".morvellan" / "agents" / "reviewer.md",
                   "---\ndescription: Reviews code\nmode: primary\n---\n\nReview the change closely.\n");
    }
    // Full access is refused to root, which test machines run as.
    void add_project_chat(const std::string& id) { add_chat_in(id, Kind::Claude, ms::types::AccessMode::Supervised); }
    ms::types::Message send_text(const std::string& id, const std::string& text) {
        auto sent = send::send_message(server().message_services(), id, text, {}, false);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error());
        return sent ? *sent : ms::types::Message{};
    }
    bool turns_done(const std::string& id, std::size_t count) {
        return wait_recorded([&] { return events_of<out::TurnCompleted>(id).size() >= count; },
                             std::chrono::seconds(90));
    }
    // The last user text of each request the model got.
    std::vector<std::string> asked() {
        std::vector<std::string> texts;
        for (const auto& seen : model_.seen())
            if (seen.stream) texts.push_back(seen.user_text);
        return texts;
    }
};

TEST_F(AgentRolesEndToEnd, AMentionedPrimaryAgentReachesTheModelAndBecomesTheRole) {
    add_project_chat("c");
    const ms::types::Message typed = send_text("c", "&reviewer check");
    EXPECT_EQ(typed.text, "&reviewer check");
    ASSERT_TRUE(turns_done("c", 1)) << ::testing::PrintToString(shown("c"));
    const std::vector<std::string> texts = asked();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("&reviewer check\n\n" + kFromNowOn), std::string::npos) << texts.back();

    const ms::types::Thread chat = stored("c");
    ASSERT_GE(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[1].text, "&reviewer check");
    EXPECT_EQ(chat.role, "reviewer");
    EXPECT_FALSE(chat.role_pending);
    const auto roles = events_of<out::RoleChanged>("c");
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].role, "reviewer");
    ASSERT_TRUE(retire("c"));
}

TEST_F(AgentRolesEndToEnd, ARoleSetByThePersonIsToldOnTheNextMessageOnly) {
    add_project_chat("c");
    MV_ASSERT_OK(ms::agents::chat::set_thread_role({*server().store, server().events, *server().custom_agents}, "c",
                                                   "reviewer"));
    send_text("c", "first");
    ASSERT_TRUE(turns_done("c", 1)) << ::testing::PrintToString(shown("c"));
    ASSERT_TRUE(eventually([&] { return idle("c"); }, std::chrono::seconds(90)));
    // The second goes into the same live agent.
    send_text("c", "second");
    ASSERT_TRUE(turns_done("c", 2)) << ::testing::PrintToString(shown("c"));

    const std::vector<std::string> texts = asked();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(texts[texts.size() - 2].find("first\n\n" + kInThisChat), std::string::npos) << texts[texts.size() - 2];
    EXPECT_EQ(texts.back().find("<agent"), std::string::npos) << texts.back();
    EXPECT_NE(texts.back().find("second"), std::string::npos) << texts.back();
    const ms::types::Thread chat = stored("c");
    EXPECT_EQ(chat.role, "reviewer");
    EXPECT_FALSE(chat.role_pending);
    EXPECT_EQ(events_of<out::RoleChanged>("c").size(), 1u);
    ASSERT_TRUE(retire("c"));
}

}  // namespace
}  // namespace morvellan_test
