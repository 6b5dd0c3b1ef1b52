#include "orchestration/turn/runner/registry.h"

#include <gtest/gtest.h>

#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/runner/watchdog.h"
#include "support/count.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

using morvellan_test::AgentTest;
using morvellan_test::bare_session;
using morvellan_test::TestAgent;

using RegistryTest = AgentTest;

constexpr const char* kIdle = "while IFS= read -r l; do echo \"got $l\"; done";

TEST_F(RegistryTest, ASecondClaimGetsTheTextAndReleasingAllowsANewOne) {
    TurnRegistry registry;
    auto first = claim_start(registry, "c1");
    MV_ASSERT_OK(first);
    EXPECT_TRUE(is_starting(registry, "c1"));
    auto second = claim_start(registry, "c1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "This chat is still starting its turn; send again in a moment");
    EXPECT_TRUE(is_starting(registry, "c1"));
    MV_EXPECT_OK(claim_start(registry, "c2"));
    first.value().release();
    EXPECT_FALSE(is_starting(registry, "c1"));
    MV_EXPECT_OK(claim_start(registry, "c1"));
}

TEST_F(RegistryTest, ReleasingAClaimClearsAParkedStop) {
    TurnRegistry registry;
    {
        auto claim = claim_start(registry, "c1");
        MV_ASSERT_OK(claim);
        stop_turn(registry, "c1");
        EXPECT_TRUE(registry.has_stop_request("c1"));
    }
    EXPECT_FALSE(take_stop_request(registry, "c1"));
    // A stop for a chat neither running nor starting is dropped.
    stop_turn(registry, "c3");
    EXPECT_FALSE(take_stop_request(registry, "c3"));
}

TEST_F(RegistryTest, RetiringAnIdleAgentEndsItAndARunningOneIsOnlyFlaggedUntilItsTurnSettles) {
    TurnRegistry registry;
    TestAgent running(kIdle), idle(kIdle);
    registry.add(running.session(registry, "running"));
    auto idle_session = idle.session(registry, "idle");
    idle_session->turn_finished.store(true);
    registry.add(idle_session);
    EXPECT_TRUE(is_turn_running(registry, "running"));
    EXPECT_FALSE(is_turn_running(registry, "idle"));
    EXPECT_FALSE(is_turn_running(registry, "none"));

    retire_agent(registry, "running");
    retire_agent(registry, "idle");
    retire_agent(registry, "none");
    {
        const auto still = registry.session("running");
        ASSERT_TRUE(still);
        EXPECT_TRUE(still->retire_after_turn.load());
        EXPECT_FALSE(registry.session("idle"));
    }
    EXPECT_TRUE(idle_session->cancelled.load());
    ASSERT_TRUE(idle.wait_exited());
    EXPECT_TRUE(running.alive());
    // The flagged agent ends once its turn settles: nothing else would end it before the next message.
    (void)registry.session("running")->settle_idle(false);
    EXPECT_FALSE(registry.session("running"));
    ASSERT_TRUE(running.wait_exited());
}

TEST_F(RegistryTest, TheBaselineIsRefreshedOnlyForAnIdleAgent) {
    TurnRegistry registry;
    TestAgent agent(kIdle);
    auto session = agent.session(registry, "c");
    registry.add(session);
    const auto changes = session->shared_changes();
    auto& tracker = *changes;
    int reads = 0;
    const ProjectChanges read = [&](const std::filesystem::path&) -> Result<std::vector<changes::FileChange>> {
        ++reads;
        return std::vector<changes::FileChange>{{"a.txt"}};
    };
    auto* before = tracker.current();
    refresh_change_baseline(registry, "c", read);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(tracker.current(), before);
    session->turn_finished.store(true);
    refresh_change_baseline(registry, "c", read);
    EXPECT_EQ(reads, 1);
    EXPECT_NE(tracker.current(), before);
    refresh_change_baseline(registry, "none", read);
    EXPECT_EQ(reads, 1);
    stop_all_turns(registry);
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(RegistryTest, CollectRunningSkipsIdleAgents) {
    TurnRegistry registry;
    registry.add(bare_session(registry, "a"));
    auto idle = bare_session(registry, "b");
    idle->turn_finished.store(true);
    registry.add(idle);
    const auto collected = registry.collect_running(registry.lock_map());
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(collected[0].first, "a");
}

TEST_F(RegistryTest, NewRepliesAreFreshStreamingAssistantMessages) {
    const auto a = new_reply();
    const auto b = new_reply();
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.role, types::Role::Assistant);
    EXPECT_EQ(a.status, types::MessageStatus::Streaming);
    EXPECT_GT(a.createdAt, 1'600'000'000'000u);  // milliseconds, not seconds
    EXPECT_TRUE(a.text.empty() && a.tools.empty() && a.parts.empty() && !a.finishedAt && !a.error);
}

types::Thread chat_finished_at(std::uint64_t finished_at, std::optional<types::BackgroundTaskStatus> task = {}) {
    types::Thread thread;
    thread.id = "c";
    types::Message reply = new_reply();
    reply.finishedAt = finished_at;
    if (task) {
        types::BackgroundTask background;
        background.status = *task;
        reply.background.push_back(background);
    }
    types::Message last = new_reply();
    last.finishedAt = finished_at;
    thread.messages = types::MessageList{reply, last};
    return thread;
}

// The chat's last message is one just sent: created at `created_at`, not finished.
types::Thread chat_with_new_message(std::uint64_t created_at) {
    types::Thread thread = chat_finished_at(0);
    types::Message sent;
    sent.id = "m";
    sent.role = types::Role::User;
    sent.createdAt = created_at;
    thread.messages.push_back(sent);
    return thread;
}

TEST_F(RegistryTest, WatchdogDecisions) {
    const std::uint64_t now = 10'000'000'000;
    struct Case {
        const char* name;
        bool exited;
        bool idle;
        std::optional<types::Thread> chat;
        std::uint64_t clock;
        WatchdogStep step;
    };
    const std::vector<Case> cases = {
        {"29 minutes", false, true, chat_finished_at(now - 29 * 60'000), now, WatchdogStep::Wait},
        {"30 minutes exactly", false, true, chat_finished_at(now - 1'800'000), now, WatchdogStep::Retire},
        {"one ms short", false, true, chat_finished_at(now - 1'799'999), now, WatchdogStep::Wait},
        {"running task", false, true, chat_finished_at(0, types::BackgroundTaskStatus::Running), now,
         WatchdogStep::Wait},
        {"waiting task", false, true, chat_finished_at(0, types::BackgroundTaskStatus::Waiting), now,
         WatchdogStep::Wait},
        {"done task", false, true, chat_finished_at(0, types::BackgroundTaskStatus::Done), now, WatchdogStep::Retire},
        {"deleted chat", false, true, std::nullopt, now, WatchdogStep::Wait},
        {"turn running", false, false, chat_finished_at(0), now, WatchdogStep::Wait},
        {"clock before 1970", false, true, chat_finished_at(0), 0, WatchdogStep::Wait},
        {"finished in the future", false, true, chat_finished_at(now + 5), now, WatchdogStep::Wait},
        {"exited", true, true, chat_finished_at(0), now, WatchdogStep::Stop},
        // A message on its way into the idle agent is activity, not idleness since 1970.
        {"message just sent", false, true, chat_with_new_message(now - 5), now, WatchdogStep::Wait},
        {"message sent 30 minutes ago", false, true, chat_with_new_message(now - 1'800'000), now, WatchdogStep::Retire},
    };
    TurnRegistry registry;
    for (const auto& c : cases) {
        auto session = bare_session(registry, "c");
        session->exited->store(c.exited);
        session->turn_finished.store(c.idle);
        WatchdogContext context{session, [&](std::string_view) { return c.chat; }, [&] { return c.clock; }};
        EXPECT_EQ(watchdog_check(context), c.step) << c.name;
    }
}

TEST_F(RegistryTest, TheWatchdogRetiresAnIdleAgentAndEndsWithIt) {
    TurnRegistry registry;
    TestAgent agent(kIdle);
    auto session = agent.session(registry, "c");
    session->turn_finished.store(true);
    registry.add(session);
    std::atomic<std::uint64_t> clock{1'000'000'000};
    // Each check reads the clock: by the second read, one check has found the agent not idle yet.
    morvellan_test::Count reads;
    start_idle_watchdog({std::move(session), [](std::string_view) { return chat_finished_at(1'000'000'000); },
                         [&] {
                             reads.raise();
                             return clock.load();
                         }});
    (void)reads.wait_for(2);
    EXPECT_TRUE(agent.alive());
    clock = 1'000'000'000 + 1'800'000;
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_FALSE(registry.session("c"));
}

TEST_F(RegistryTest, TheWatchdogOfAChatThatWasDeletedEndsWhenTheProcessExits) {
    TurnRegistry registry;
    TestAgent agent(kIdle);
    auto session = agent.session(registry, "c");
    session->turn_finished.store(true);
    start_idle_watchdog({std::move(session), [](std::string_view) { return std::optional<types::Thread>(); },
                         [] { return std::uint64_t{99'000'000'000}; }});
    agent.tree.signal_tree(SIGKILL);
    ASSERT_TRUE(agent.wait_exited());
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
