#include "orchestration/output/ingest/idle/idle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/messages/queue/queue.h"
#include "orchestration/output/ingest/live_agent_fixture.h"
#include "orchestration/turn/process/timings.h"
#include "system/channel/one_answer.h"

namespace morvellan_test {
namespace {

using ms::types::GoalStatus;
const std::string kInit = R"(out {"type":"system","subtype":"init"})";

class IdleFinish : public LiveAgentTest {};

TEST_F(IdleFinish, AClaudeTurnFinishesWhileTheAgentLivesAndTheNextMessageStartsANewReply) {
    add_chat("c");
    add_scripts({{"echo-input", text_line(" one"), line("turnFinished"), "read-input", kInit, "print-input",
                  line("turnFinished"), "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c", "first"));
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(eventually([&] { return idle("c"); }));
    EXPECT_FALSE(runner::is_turn_running(server().turns, "c"));
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta first", "textDelta  one",
                                                    "turnCompleted complete"}));
    EXPECT_EQ(stored("c").messages.back().text, "first one");
    ASSERT_TRUE(wait_recorded([&] { return queued_senders() == std::vector<std::string>{"c"}; }));

    ASSERT_TRUE(write_to_agent("c", ms::json::Value{{"t", "text"}, {"text", "second"}}.dump()));
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::TurnCompleted>("c").size() == 2; }));
    EXPECT_EQ(shown("c"),
              (std::vector<std::string>{"messageStarted", "textDelta first", "textDelta  one", "turnCompleted complete",
                                        "messageStarted", "textDelta second", "turnCompleted complete"}));
    const auto started = events_of<out::MessageStarted>("c");
    const auto done = events_of<out::TurnCompleted>("c");
    EXPECT_EQ(done[1].messageId, started[1].message.id);
    ASSERT_TRUE(eventually([&] { return idle("c"); }));
    const auto chat = stored("c");
    ASSERT_EQ(chat.messages.size(), 3u);
    EXPECT_EQ(chat.messages[2].text, "second");
    EXPECT_EQ(chat.messages[2].status, ms::types::MessageStatus::Complete);
    ASSERT_TRUE(retire("c"));
    EXPECT_EQ(events_of<out::TurnCompleted>("c").size(), 2u) << "nothing left to complete when it ends";
}

TEST_F(IdleFinish, SteeringStillWaitingCompletesTheRepliesAndTheAgentGoesOnInANewOne) {
    add_chat("c");
    add_scripts({{text_line("a"), "wait " + flag("go").string(), line("turnFinished"), text_line("b"),
                  line("turnFinished"), "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "textDelta"));
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        agent.steering().push_back({"s1", "more", {}, {}});
    }));
    release("go");
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::TurnCompleted>("c").size() == 2; }));
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta a", "turnCompleted complete",
                                                    "messageStarted", "textDelta b", "turnCompleted complete"}));
    EXPECT_FALSE(has_message("c", "s1"));
    ASSERT_TRUE(eventually([&] { return idle("c"); }));
    // Only the second finish was idle: one queued-message sender.
    ASSERT_TRUE(wait_recorded([&] { return queued_senders().size() == 1; }));
    ASSERT_TRUE(retire("c"));
}

TEST_F(IdleFinish, AConfirmedInterruptCancelsTheReplyRefusesWaitingHooksAndQueuesTheSteering) {
    // Long enough that only the agent's answer settles the interrupt.
    auto timings = short_timings();
    timings.interrupt_wait = std::chrono::minutes(5);
    process::ScopedTimings patient(timings);
    add_chat("c");
    add_user_message("c", "s1", true, false);
    // The first line read is the prompt, the second the interrupt.
    add_scripts({{"read-input", text_line("a"), "read-input", line("turnFinished"), "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(wait_event("c", "textDelta"));
    auto waiting = std::make_shared<ms::system::channel::OneAnswer<bool>>();
    auto other = std::make_shared<ms::system::channel::OneAnswer<bool>>();
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        agent.steering().push_back({"s1", "s1", {}, {}});
        agent.add_pending_approval("ap1", {});
        agent.add_pending_approval("ap2", {});  // no hook call waits for this one
    }));
    server().turns.add_hook_waiter("ap1", waiting);
    server().turns.add_hook_waiter("elsewhere", other);
    runner::interrupt_turn(server().turns, "c", std::nullopt);
    ASSERT_TRUE(wait_event("c", "turnCompleted"));
    ASSERT_TRUE(eventually([&] { return idle("c"); }));

    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta a", "turnCompleted cancelled",
                                                    "messageQueued s1 true"}));
    std::optional<bool> answer;
    EXPECT_EQ(waiting->wait_until(std::chrono::steady_clock::now(), answer),
              ms::system::channel::OneAnswer<bool>::Wait::Closed)
        << "the waiting hook call stops waiting, to be refused";
    EXPECT_TRUE(server().turns.take_hook_waiters({"ap1"}).empty());
    EXPECT_EQ(server().turns.take_hook_waiters({"elsewhere"}).size(), 1u);
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        EXPECT_FALSE(agent.cancelled.load());
        EXPECT_EQ(agent.interrupts->answered.load(), agent.interrupts->requested.load());
        EXPECT_EQ(agent.interrupts->requested.load(), 1u);
        EXPECT_TRUE(agent.pending_approvals().empty());
    }));
    EXPECT_FALSE(has_message("c", "s1"));
    EXPECT_FALSE(handed_over("s1"));
    EXPECT_TRUE(stored("c").messages[1].queued);
    EXPECT_FALSE(stored("c").messages[1].steer);
    ASSERT_TRUE(wait_recorded([&] {
        for (const auto& hook : hooks())
            if (hook == Hook{"interrupt", "cancelled"}) return true;
        return false;
    }));
    EXPECT_TRUE(queued_senders().empty());
    ASSERT_TRUE(retire("c"));
}

TEST_F(IdleFinish, AMessageHeldByTheTurnBecomesTheChatsQueuedMessageAndTheSenderWritesItIntoTheIdleAgent) {
    auto layer = test_layer();
    layer.send_input = [](const ms::provider::turn::SteerRequest& request) -> std::optional<std::string> {
        return ms::json::Value{{"t", "text"}, {"text", request.text}}.dump();
    };
    ms::provider::turn::install(Kind::Claude, layer);
    run_queued_senders_ = true;  // the real queued-message sender
    add_chat("c");
    add_user_message("c", "q1", false, true);
    // The prompt is read first; the line echoed is the one the sender writes.
    add_scripts({{"read-input", "wait " + flag("go").string(), line("turnFinished"), "echo-input", line("turnFinished"),
                  "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        agent.queued().push_back({"q1", "later", {}, {}});
    }));
    server().turns.allow_hook_call("c", {.resources = {"ls"}, .kind = ms::types::PermissionKind::Command});
    release("go");
    ASSERT_TRUE(eventually([&] { return events_of<out::TurnCompleted>("c").size() == 2 && idle("c"); }))
        << ::testing::PrintToString(shown("c"));
    EXPECT_TRUE(server().turns.hook_allowed("c").empty());
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "turnCompleted complete", "messageQueued q1 true",
                                                    "messageQueued q1 false", "messageStarted", "textDelta q1",
                                                    "turnCompleted complete"}));
    EXPECT_FALSE(has_message("c", "q1"));
    EXPECT_FALSE(stored("c").messages[1].queued);
    ASSERT_TRUE(retire("c"));
}

namespace queue = ms::orchestration::messages::queue;

// The chat's queued message (enqueue) and further messages (deliver_message) race the agent's
// turn end: the queued one is either held by the turn and settled as the chat's queued message, or
// finds the agent idle; a delivered one is steered into the running turn until it is written into
// the idle agent.
TEST_F(IdleFinish, MessagesRacingTheIdleFinishAreHeldSteeredOrFindTheAgentIdle) {
    auto layer = test_layer();
    layer.send_input = [](const ms::provider::turn::SteerRequest& request) -> std::optional<std::string> {
        return ms::json::Value{{"t", "text"}, {"text", request.text}}.dump();
    };
    ms::provider::turn::install(Kind::Claude, layer);
    for (int round = 0; round < 8; ++round) {
        const std::string chat = "c" + std::to_string(round);
        SCOPED_TRACE(chat);
        add_chat(chat);
        add_scripts(
            {{"wait " + flag(chat).string(), line("turnFinished"), line("turnFinished"), "wait-eof", "exit 0"}});
        MV_ASSERT_OK(start(chat));
        std::atomic<bool> go{false};
        std::atomic<bool> stop{false};
        std::optional<std::string> held;  // the message enqueue put behind the turn
        std::thread enqueuer([&] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; !stop.load(); ++n) {
                const std::string id = chat + "-q" + std::to_string(n);
                auto taken = queue::enqueue(server().turns, chat, {id, id, {}, {}});
                if (taken && !*taken) return;  // the agent is idle
                if (taken)
                    held = id;
                else
                    EXPECT_EQ(taken.error(), queue::kOneQueued);
            }
        });
        std::vector<queue::DeliveryOutcome> outcomes;
        std::atomic<bool> sent_to_idle{false};
        std::thread deliverer([&] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; !stop.load(); ++n) {
                const std::string id = chat + "-d" + std::to_string(n);
                outcomes.push_back(queue::deliver_message(server().turns, chat, {id, id, {}, {}}, std::nullopt, {}));
                if (outcomes.back() == queue::DeliveryOutcome::SentToIdleAgent) sent_to_idle = true;
                if (outcomes.back() != queue::DeliveryOutcome::Steered) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        go = true;
        release(chat);
        // Both turn ends were read and the agent sits idle, or it took the last delivery as its next
        // turn (which this agent never ends; when the second turn end came first, only one turn
        // completed).
        const bool settled_down = eventually(
            [&] { return idle(chat) || events_of<out::TurnCompleted>(chat).size() >= 2 || sent_to_idle.load(); });
        stop = true;
        enqueuer.join();
        deliverer.join();
        ASSERT_TRUE(settled_down) << ::testing::PrintToString(shown(chat));
        runner::stop_turn(server().turns, chat);
        ASSERT_TRUE(settled());

        ASSERT_FALSE(outcomes.empty());
        for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], queue::DeliveryOutcome::Steered);
        EXPECT_TRUE(outcomes.back() == queue::DeliveryOutcome::Steered ||
                    outcomes.back() == queue::DeliveryOutcome::SentToIdleAgent);
        if (held) {
            bool announced = false;
            for (const auto& queued : events_of<out::MessageQueued>(chat))
                announced = announced || (queued.messageId == *held && queued.queued);
            EXPECT_TRUE(announced) << *held;
            EXPECT_FALSE(handed_over(*held));
        }
    }
}

// The close of the agent's input on its own, without a turn: a live agent that ends when its
// input closes.
class InputClose : public LiveAgentTest {
protected:
    std::shared_ptr<runner::AgentSession> context_for(TestAgent& agent) { return agent.session(server().turns, "c"); }
    static bool open(runner::AgentSession& session) { return !session.input_closed(); }
};

TEST_F(InputClose, AHeldInputClosesAfterTheHoldUnlessActivityOrASteeringMessageCameFirst) {
    namespace idle = ms::orchestration::output::ingest::idle;
    struct Case {
        const char* name;
        bool hold;
        bool activity;  // an agent turn id arrives during the hold
        bool steering;  // a steering message waits for its answer
        bool closed;
    } cases[] = {
        {"held, quiet", true, false, false, true},
        {"held, an agent turn id meanwhile", true, true, false, false},
        {"held, a steering message waits", true, false, true, false},
        {"not held", false, false, false, true},
        {"not held, a steering message waits", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timings = short_timings();
        // Activity must come inside the hold; quiet cases need not wait that long.
        timings.input_hold = c.activity ? std::chrono::seconds(3) : std::chrono::milliseconds(20);
        process::ScopedTimings hold(timings);
        TestAgent agent("while IFS= read -r line; do :; done");
        auto context = context_for(agent);
        if (c.steering) context->steering().push_back({"s1", "s1", {}, {}});
        auto agent_turns = std::make_shared<std::atomic<std::uint64_t>>(4);
        const std::size_t before = process::detached_running();  // the agent's input writer
        idle::schedule_input_close(*context, c.hold, agent_turns);
        if (c.activity) agent_turns->fetch_add(1);
        // The close thread, when there is one, has done its work.
        EXPECT_TRUE(eventually([&] { return process::detached_running() <= before; }));
        EXPECT_EQ(!open(*context), c.closed);
        if (c.closed) {
            EXPECT_TRUE(agent.wait_exited());
            continue;
        }
        EXPECT_TRUE(agent.alive());
        // The steering answer (or the next close) closes it.
        context->steering().clear();
        context->close_input_if_idle();
        EXPECT_TRUE(agent.wait_exited());
    }
}

TEST_F(InputClose, OnlyTheLatestOfSeveralDelayedClosesActs) {
    namespace idle = ms::orchestration::output::ingest::idle;
    auto timings = short_timings();
    timings.input_hold = std::chrono::seconds(1);
    process::ScopedTimings hold(timings);
    TestAgent agent("while IFS= read -r line; do :; done");
    auto context = context_for(agent);
    auto agent_turns = std::make_shared<std::atomic<std::uint64_t>>(0);
    idle::schedule_input_close(*context, true, agent_turns);
    idle::schedule_input_close(*context, true, agent_turns);
    EXPECT_EQ(agent_turns->load(), 2u);
    EXPECT_TRUE(agent.wait_exited()) << "the second close acts";
    EXPECT_TRUE(eventually([] { return process::detached_running() == 0; }));
}

}  // namespace
}  // namespace morvellan_test
