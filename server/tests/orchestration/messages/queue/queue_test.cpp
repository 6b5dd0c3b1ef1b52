#include "orchestration/messages/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/changes_messages.h"
#include "persistence/store/store.h"
#include "provider/turn/dispatch.h"
#include "support/test_dir.h"

namespace morvellan_server::orchestration::messages::queue {
namespace {

using morvellan_test::AgentTest;
using morvellan_test::TestAgent;
using types::AgentKind;
namespace runner = turn::runner;
namespace process = turn::process;

// Prints every input line back, so the test sees what reached the agent.
constexpr const char* kEcho = "while IFS= read -r l; do echo \"got $l\"; done";

InputMessage input(std::string id, std::string text = "hello") { return {std::move(id), std::move(text), {}, {}}; }

class QueueTest : public AgentTest {
protected:
    void SetUp() override {
        // Claude takes every message as a line; Codex only with its thread and turn; Antigravity never.
        provider::turn::KindEntry claude;
        claude.send_input = [](const provider::turn::SteerRequest& r) -> std::optional<std::string> {
            return "steer " + r.text;
        };
        provider::turn::install(AgentKind::Claude, claude);
        provider::turn::KindEntry codex;
        codex.send_input = [](const provider::turn::SteerRequest& r) -> std::optional<std::string> {
            if (!r.agent_thread_id || !r.agent_turn_id) return std::nullopt;
            return "turn/steer " + *r.agent_thread_id + " " + *r.agent_turn_id + " " + r.text;
        };
        provider::turn::install(AgentKind::Codex, codex);
        provider::turn::install(AgentKind::Antigravity, {});
    }
    void TearDown() override {
        for (const auto& chat : registry.live_chats()) {
            const runner::MapLock map = registry.lock_map();
            (void)registry.remove(map, chat);
        }
        provider::turn::install(AgentKind::Claude, {});
        provider::turn::install(AgentKind::Codex, {});
        AgentTest::TearDown();
    }

    std::shared_ptr<runner::AgentSession> add(TestAgent& agent, AgentKind kind, const std::string& chat = "c") {
        auto session = agent.session(registry, chat, kind);
        registry.add(session);
        return session;
    }
    bool handed_over(const std::string& id) { return registry.handed_over(id); }
    static std::vector<std::string> ids(process::MessageQueue& queue) { return process::ids_of(queue.copy()); }

    TurnRegistry registry;
};

TEST_F(QueueTest, DeliveryByKindAndState) {
    enum class Place { Steering, Queued, Nowhere };
    struct Case {
        const char* name;
        AgentKind kind;
        bool idle;
        bool cancelled;
        bool retire;
        bool closed_input;
        std::optional<std::string> agent_turn;
        DeliveryOutcome want;
        Place place;
        const char* written;  // what the agent printed, or none
    };
    const std::vector<Case> cases{
        {"running claude",
         AgentKind::Claude,
         false,
         false,
         false,
         false,
         {},
         DeliveryOutcome::Steered,
         Place::Steering,
         "got steer hello"},
        {"running codex with its turn", AgentKind::Codex, false, false, false, false, "t1", DeliveryOutcome::Steered,
         Place::Steering, "got turn/steer s1 t1 hello"},
        {"running codex without a turn id",
         AgentKind::Codex,
         false,
         false,
         false,
         false,
         {},
         DeliveryOutcome::Queued,
         Place::Queued,
         nullptr},
        {"running antigravity",
         AgentKind::Antigravity,
         false,
         false,
         false,
         false,
         {},
         DeliveryOutcome::Queued,
         Place::Queued,
         nullptr},
        {"being stopped",
         AgentKind::Claude,
         false,
         true,
         false,
         false,
         {},
         DeliveryOutcome::Queued,
         Place::Queued,
         nullptr},
        {"input closed while running",
         AgentKind::Claude,
         false,
         false,
         false,
         true,
         {},
         DeliveryOutcome::Queued,
         Place::Queued,
         nullptr},
        {"idle claude",
         AgentKind::Claude,
         true,
         false,
         false,
         false,
         {},
         DeliveryOutcome::SentToIdleAgent,
         Place::Steering,
         "got steer hello"},
        {"idle antigravity",
         AgentKind::Antigravity,
         true,
         false,
         false,
         false,
         {},
         DeliveryOutcome::NoLiveAgent,
         Place::Nowhere,
         nullptr},
        {"idle and to be retired",
         AgentKind::Claude,
         true,
         false,
         true,
         false,
         {},
         DeliveryOutcome::NoLiveAgent,
         Place::Nowhere,
         nullptr},
        {"idle with input closed",
         AgentKind::Claude,
         true,
         false,
         false,
         true,
         {},
         DeliveryOutcome::NoLiveAgent,
         Place::Nowhere,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAgent agent(kEcho);
        auto session = add(agent, c.kind);
        runner::AgentSession& record = *session;
        record.turn_finished.store(c.idle);
        record.cancelled.store(c.cancelled);
        record.retire_after_turn.store(c.retire);
        record.set_agent_turn(c.agent_turn);
        if (c.closed_input) record.close_input();
        const std::string id = std::string("m-") + c.name;
        EXPECT_EQ(deliver_message(registry, "c", input(id), std::string("s1"), {}), c.want);
        EXPECT_EQ(ids(record.steering()),
                  c.place == Place::Steering ? std::vector<std::string>{id} : std::vector<std::string>{});
        EXPECT_EQ(ids(record.queued()),
                  c.place == Place::Queued ? std::vector<std::string>{id} : std::vector<std::string>{});
        EXPECT_EQ(handed_over(id), c.place != Place::Nowhere);
        // Writing into the idle agent makes the turn run at once, before any output.
        EXPECT_EQ(runner::is_turn_running(registry, "c"), !c.idle || c.want == DeliveryOutcome::SentToIdleAgent);
        if (c.written) {
            EXPECT_TRUE(agent.wait_line(c.written));
        }
        {
            const runner::MapLock map = registry.lock_map();
            (void)registry.remove(map, "c");
        }
        if (!c.closed_input) record.close_input();
        ASSERT_TRUE(agent.wait_exited());
        EXPECT_EQ(agent.lines(), c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
    }
}

TEST_F(QueueTest, NoAgentLeavesHandedOverAlone) {
    EXPECT_EQ(deliver_message(registry, "c", input("m1"), std::nullopt, {}), DeliveryOutcome::NoLiveAgent);
    EXPECT_FALSE(handed_over("m1"));
    EXPECT_EQ(enqueue(registry, "c", input("m1")).value(), false);
    EXPECT_FALSE(handed_over("m1"));
    // Never handed over: taking it succeeds.
    EXPECT_TRUE(take_queued(registry, "c", "m1"));
}

TEST_F(QueueTest, BeingStoppedQueuesEvenPastTheOneMessage) {
    TestAgent agent(kEcho);
    auto record = add(agent, AgentKind::Claude);
    ASSERT_EQ(enqueue(registry, "c", input("m1")).value(), true);
    record->cancelled.store(true);
    EXPECT_EQ(deliver_message(registry, "c", input("m2"), std::nullopt, {}), DeliveryOutcome::Queued);
    EXPECT_EQ(ids(record->queued()), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(QueueTest, TwoCallersEnqueueAtOnceAndOneIsRefused) {
    TestAgent agent(kEcho);
    auto record = add(agent, AgentKind::Claude);
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> queued{0};
        std::atomic<int> refused{0};
        auto one = [&](std::string id) {
            auto r = enqueue(registry, "c", input(std::move(id)));
            if (!r) {
                EXPECT_EQ(r.error(), kOneQueued);
                ++refused;
            } else if (*r) {
                ++queued;
            }
        };
        std::thread a(one, "a" + std::to_string(round));
        std::thread b(one, "b" + std::to_string(round));
        a.join();
        b.join();
        ASSERT_EQ(queued.load(), 1);
        ASSERT_EQ(refused.load(), 1);
        record->queued().clear();
    }
    // An idle agent holds nothing: the caller delivers normally.
    record->turn_finished.store(true);
    EXPECT_EQ(enqueue(registry, "c", input("late")).value(), false);
}

TEST_F(QueueTest, TakeUpdateAndSteerTheQueuedMessage) {
    TestAgent agent(kEcho);
    auto record = add(agent, AgentKind::Claude);
    ASSERT_EQ(enqueue(registry, "c", input("m1", "first")).value(), true);

    const std::vector<types::Attachment> files{{types::AttachmentKind::File, "/p/a.txt", "a.txt"}};
    EXPECT_TRUE(update_queued(registry, "c", "m1", "edited", files, {}));
    EXPECT_FALSE(update_queued(registry, "c", "other", "x", {}, {}));
    {
        const auto queued = record->queued().copy();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued.front().text, "edited");
        EXPECT_EQ(queued.front().attachments, files);
    }

    EXPECT_TRUE(steer_queued_input(registry, "c", "m1", std::nullopt, {}));
    EXPECT_TRUE(agent.wait_line("got steer edited"));
    EXPECT_EQ(ids(record->steering()), std::vector<std::string>{"m1"});
    // Handed over and no longer queued: taking it fails, and it cannot be steered twice.
    EXPECT_FALSE(take_queued(registry, "c", "m1"));
    EXPECT_FALSE(steer_queued_input(registry, "c", "m1", std::nullopt, {}));

    ASSERT_EQ(enqueue(registry, "c", input("m2")).value(), true);
    EXPECT_TRUE(take_queued(registry, "c", "m2"));
    EXPECT_TRUE(ids(record->queued()).empty());
    EXPECT_FALSE(handed_over("m2"));
}

TEST_F(QueueTest, SteeringThatCannotBeWrittenLeavesTheMessageInItsPlace) {
    TestAgent agent(kEcho);
    auto record = add(agent, AgentKind::Antigravity);
    for (const char* id : {"m0", "m1", "m2"}) record->queued().push_back(input(id));
    EXPECT_FALSE(steer_queued_input(registry, "c", "m1", std::nullopt, {}));
    EXPECT_EQ(ids(record->queued()), (std::vector<std::string>{"m0", "m1", "m2"}));
    // A Claude agent that is being stopped takes no steering either.
    auto stopping = morvellan_test::bare_session(registry, "c", AgentKind::Claude);
    for (const char* id : {"m0", "m1", "m2"}) stopping->queued().push_back(input(id));
    stopping->cancelled.store(true);
    registry.add(stopping);
    EXPECT_FALSE(steer_queued_input(registry, "c", "m1", std::nullopt, {}));
    EXPECT_EQ(ids(stopping->queued()), (std::vector<std::string>{"m0", "m1", "m2"}));
}

// The queued mark asks the registry under the store lock while the turn takes the message out.
class MarkQueuedRace : public QueueTest {};

TEST_F(MarkQueuedRace, AMessageTheTurnTookIsNotStoredAsQueued) {
    auto opened = persistence::store::open_store(morvellan_test::test_dir() / "data");
    ASSERT_TRUE(opened);
    auto& store = **opened;
    TestAgent agent(kEcho);
    add(agent, AgentKind::Claude);
    for (int round = 0; round < 40; ++round) {
        const std::string chat_id = "c";
        const std::string id = "m" + std::to_string(round);
        types::Thread chat;
        chat.id = chat_id;
        chat.title = "t";
        types::Message m;
        m.id = id;
        chat.messages.push_back(m);
        ASSERT_TRUE(store.delete_thread(chat_id));
        ASSERT_TRUE(store.insert_threads({chat}));
        ASSERT_EQ(enqueue(registry, chat_id, input(id)).value(), true);

        std::optional<bool> answer;
        auto holds = [&](std::string_view c, std::string_view message) {
            answer = runner::turn_holds_message(registry, c, message);
            return *answer;
        };
        bool queued = false;
        std::thread turn([&] { EXPECT_TRUE(take_queued(registry, chat_id, id)); });
        ASSERT_TRUE(store.update_thread(chat_id, persistence::store::changes::mark_queued(id, chat_id, holds, queued)));
        turn.join();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(queued, *answer);
        EXPECT_EQ(store.find_thread(chat_id)->messages[0].queued, *answer);
    }
    // Taken before the mark: never stored as queued.
    types::Thread chat;
    chat.id = "c";
    types::Message m;
    m.id = "late";
    chat.messages.push_back(m);
    ASSERT_TRUE(store.delete_thread("c"));
    ASSERT_TRUE(store.insert_threads({chat}));
    ASSERT_EQ(enqueue(registry, "c", input("late")).value(), true);
    EXPECT_TRUE(take_queued(registry, "c", "late"));
    bool queued = false;
    auto holds = [&](std::string_view c, std::string_view message) {
        return runner::turn_holds_message(registry, c, message);
    };
    ASSERT_TRUE(store.update_thread("c", persistence::store::changes::mark_queued("late", "c", holds, queued)));
    EXPECT_FALSE(queued);
    EXPECT_FALSE(store.find_thread("c")->messages[0].queued);
}

}  // namespace
}  // namespace morvellan_server::orchestration::messages::queue
