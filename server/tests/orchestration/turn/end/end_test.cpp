#include "orchestration/turn/end/end.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orchestration/turn/turn_fixture.h"
#include "persistence/store/changes_turn.h"

namespace morvellan_test {
namespace {

using ms::types::MessageStatus;
namespace runner = ms::orchestration::turn::runner;

class TurnEnd : public TurnTest {};

TEST_F(TurnEnd, ALostSessionRunsTheTurnAgainInANewSessionOnce) {
    add_chat("c");
    MV_ASSERT_OK(server().store->update_thread("c", ms::persistence::store::changes::save_session_id("old")));
    const std::vector<ms::provider::api::ImageIn> images{{"image/png", "iVBORw0KGgo="}};
    add_scripts({{text_line("partial"), line("sessionLost"), "exit 0"}, {"echo-input", "exit 0"}});
    MV_ASSERT_OK(start("c", "the question", images));
    ASSERT_TRUE(settled());

    const auto seen = launches();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].session_id, "old");
    EXPECT_EQ(seen[1].session_id, std::nullopt);
    EXPECT_EQ(seen[1].images, images);
    EXPECT_TRUE(seen[1].text.ends_with("the question")) << seen[1].text;
    const auto started = events_of<out::MessageStarted>("c");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(events_of<out::MessageRemoved>("c"), std::vector<out::MessageRemoved>{{started[0].message.id}});
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u) << "the removed reply is not completed";
    EXPECT_EQ(done[0].messageId, started[1].message.id);
    EXPECT_EQ(done[0].status, MessageStatus::Complete);
    const auto chat = stored("c");
    ASSERT_EQ(chat.messages.size(), 2u);
    EXPECT_EQ(chat.messages[1].id, started[1].message.id);
    EXPECT_FALSE(chat.sessionId);
    EXPECT_FALSE(chat.contextPending) << "the rerun's start sent the conversation";
    // The first process's end ran no end hooks: one start hook each, one stop pair.
    EXPECT_EQ(
        hooks(),
        (std::vector<Hook>{
            {"userPromptSubmit", ""}, {"userPromptSubmit", ""}, {"stop", "complete"}, {"sessionEnd", "complete"}}));
}

TEST_F(TurnEnd, ASessionLostAgainEndsAsAnErrorWithoutAThirdStart) {
    add_chat("c");
    add_scripts({{line("sessionLost"), "exit 0"}, {line("sessionLost"), "exit 0"}, {"exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(launches().size(), 2u);
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, MessageStatus::Error);
    EXPECT_EQ(done[0].error, "The agent's session was lost again");
    EXPECT_EQ(queued_senders(), std::vector<std::string>{});
}

TEST_F(TurnEnd, ANewerProcessOfTheChatIsLeftInPlace) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "messageStarted"));
    // Another process took the chat's entry meanwhile.
    const auto newer = bare_session(server().turns, "c");
    server().turns.add(newer);
    const ms::permissions::PermissionCall ls{.resources = {"ls"}, .kind = ms::types::PermissionKind::Command};
    server().turns.allow_hook_call("c", ls);
    release("go");
    ASSERT_TRUE(eventually([&] { return ms::orchestration::turn::process::detached_running() == 0; }));
    EXPECT_EQ(events_of<out::TurnCompleted>("c").size(), 1u);
    EXPECT_EQ(server().turns.session("c"), newer);
    {
        const runner::MapLock map = server().turns.lock_map();
        (void)server().turns.remove(map, "c");
    }
    EXPECT_EQ(server().turns.hook_allowed("c"), std::vector<ms::permissions::PermissionCall>{ls});
}

TEST_F(TurnEnd, HeldAndCancelledSteeringBecomeQueuedMessages) {
    add_chat("c");
    MV_ASSERT_OK(server().store->update_thread("c", [](ms::types::Thread& t) {
        for (const char* id : {"s1", "s2", "q1"}) {
            ms::types::Message m;
            m.id = id;
            m.role = ms::types::Role::User;
            m.text = id;
            m.steer = id[0] == 's';
            m.queued = id[0] == 'q';
            t.messages.push_back(m);
        }
    }));
    add_scripts({{text_line("busy"), "hang"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "textDelta"));
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        agent.queued().push_back({"q1", "q1", {}, {}});
        agent.steering().push_back({"s1", "s1", {}, {}});
        agent.steering().push_back({"s2", "s2", {}, {}});
    }));
    for (const char* id : {"s1", "s2", "q1"}) server().turns.hand_over(id);
    runner::stop_turn(server().turns, "c");
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"),
              (std::vector<std::string>{"messageStarted", "textDelta busy", "messageQueued q1 true",
                                        "messageQueued s1 true", "messageQueued s2 true", "turnCompleted cancelled"}));
    for (const auto& m : stored("c").messages) {
        if (m.role != ms::types::Role::User || m.id == "c-u1") continue;
        EXPECT_TRUE(m.queued) << m.id;
        EXPECT_FALSE(m.steer) << m.id;
    }
    for (const char* id : {"s1", "s2", "q1"}) EXPECT_FALSE(server().turns.handed_over(id)) << id;
    EXPECT_EQ(launches().size(), 1u) << "no follow-up turn";
    EXPECT_EQ(queued_senders(), std::vector<std::string>{});
    EXPECT_EQ(hooks(),
              (std::vector<Hook>{{"userPromptSubmit", ""}, {"interrupt", "cancelled"}, {"sessionEnd", "cancelled"}}));
}

TEST_F(TurnEnd, UnansweredSteeringStartsOneFollowUpTurn) {
    add_chat("c");
    add_scripts({{"wait " + flag("go").string(), "exit 0"}, {"echo-input", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        agent.steering().push_back({"s1", "first", {}, {}});
        agent.steering().push_back({"s2", "second", {}, {}});
    }));
    release("go");
    ASSERT_TRUE(settled());
    const auto seen = launches();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, "first\n\nsecond");
    EXPECT_EQ(shown("c"),
              (std::vector<std::string>{"messageStarted", "turnCompleted complete", "messageQueued s1 false",
                                        "messageQueued s2 false", "messageStarted", "textDelta first\n\nsecond",
                                        "turnCompleted complete"}));
}

}  // namespace
}  // namespace morvellan_test
