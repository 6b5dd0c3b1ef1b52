#include "orchestration/turn/runner/stop.h"

#include <gtest/gtest.h>

#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/process/end.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

using morvellan_test::AgentTest;
using morvellan_test::TestAgent;

constexpr const char* kIdle = "while IFS= read -r l; do echo \"got $l\"; done";
// Ignores the polite stop; so does everything it starts.
constexpr const char* kStubborn = "trap '' TERM; echo ready; while :; do sleep 0.05; done";

class StopTest : public AgentTest {
protected:
    void SetUp() override {
        provider::turn::KindEntry claude;
        claude.interrupt = [](const provider::turn::LiveTurn&) { return std::string("interrupt"); };
        provider::turn::install(types::AgentKind::Claude, claude);
        provider::turn::KindEntry codex;
        codex.interrupt = [](const provider::turn::LiveTurn& live) {
            return "interrupt " + live.session_id.value_or("") + " " + live.agent_turn_id.value_or("");
        };
        provider::turn::install(types::AgentKind::Codex, codex);
    }
    void TearDown() override {
        provider::turn::install(types::AgentKind::Claude, {});
        provider::turn::install(types::AgentKind::Codex, {});
        AgentTest::TearDown();
    }

    // A systemctl that writes its arguments to a file.
    system::scope::ScopeHost fake_systemctl() {
        const auto path = morvellan_test::test_dir() / "bin" / "systemctl";
        morvellan_test::write_script(path, "echo \"$@\" >> \"$MORVELLAN_TEST_DIR/systemctl.log\"\n");
        system::scope::ScopeHost host;
        host.systemctl = path.string();
        return host;
    }
    std::string systemctl_log() { return morvellan_test::read_file(morvellan_test::test_dir() / "systemctl.log"); }
};

TEST_F(StopTest, StopTurnEndsAnIdleAgentAfterItsLastLine) {
    TurnRegistry registry;
    TestAgent agent(kIdle);
    auto record = agent.record();
    record->turn_finished->store(true);
    auto cancelled = record->cancelled;
    register_agent(registry, "c", std::move(record));
    stop_turn(registry, "c", std::string("bye"));
    EXPECT_TRUE(cancelled->load());
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"got bye"});
    // The record stays until the reader ends the turn.
    std::lock_guard lock(registry.running.lock);
    EXPECT_TRUE(registry.running.value.contains("c"));
}

TEST_F(StopTest, AnAgentIgnoringThePoliteStopDiesAfterTheGrace) {
    TurnRegistry registry;
    TestAgent agent(kStubborn);
    ASSERT_TRUE(agent.wait_line("ready"));
    register_agent(registry, "c", agent.record());
    stop_turn(registry, "c");
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(StopTest, AnInterruptAnsweredInTimeKeepsTheProcess) {
    TurnRegistry registry;
    auto interrupts = std::make_shared<Interrupts>();
    TestAgent agent(kIdle, [interrupts](const std::string& line) {
        if (line == "got interrupt") interrupts->answered.store(interrupts->requested.load());
    });
    auto record = agent.record();
    record->interrupts = interrupts;
    register_agent(registry, "c", std::move(record));
    interrupt_turn(registry, "c", std::nullopt);
    ASSERT_TRUE(agent.wait_line("got interrupt"));
    // Once the watcher has ended (the agent's input writer is the one thread left), the agent still
    // lives and takes lines.
    ASSERT_TRUE(morvellan_test::eventually([] { return process::detached_running() == 1; }));
    EXPECT_TRUE(agent.alive());
    EXPECT_EQ(interrupts->requested.load(), 1u);
    EXPECT_TRUE(process::send_line(*agent.stdin, "after"));
    ASSERT_TRUE(agent.wait_line("got after"));
    stop_turn(registry, "c");
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(StopTest, AnUnansweredInterruptEndsTheProcessAndStopsTheScope) {
    system::scope::Scopes scopes(fake_systemctl());
    TurnRegistry registry(scopes);
    TestAgent agent(kIdle);
    auto record = agent.record();
    record->scope = "morvellan-agent-1.scope";
    register_agent(registry, "c", std::move(record));
    interrupt_turn(registry, "c", std::nullopt, std::string("last"));
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), (std::vector<std::string>{"got last", "got interrupt"}));
    ASSERT_TRUE(morvellan_test::eventually([] { return process::detached_running() <= 1; }));
    EXPECT_EQ(systemctl_log(), "--user stop --no-block morvellan-agent-1.scope\n");
}

TEST_F(StopTest, KindsAndStatesThatCannotInterruptAreStopped) {
    struct Case {
        const char* name;
        types::AgentKind kind;
        bool idle;
        std::optional<std::string> session;
        std::optional<std::string> agent_turn;
    };
    const std::vector<Case> cases = {
        {"idle claude", types::AgentKind::Claude, true, std::nullopt, std::nullopt},
        {"antigravity", types::AgentKind::Antigravity, false, "s", "t"},
        {"opencode", types::AgentKind::OpenCode, false, "s", "t"},
        {"api", types::AgentKind::Api, false, "s", "t"},
        {"codex without a session", types::AgentKind::Codex, false, std::nullopt, "t"},
        {"codex without a turn id", types::AgentKind::Codex, false, "s", std::nullopt},
    };
    for (const auto& c : cases) {
        TurnRegistry registry;
        TestAgent agent(kIdle);
        auto record = agent.record(c.kind);
        record->turn_finished->store(c.idle);
        record->agent_turn_id->value = c.agent_turn;
        register_agent(registry, "c", std::move(record));
        interrupt_turn(registry, "c", c.session, std::string("line"));
        ASSERT_TRUE(agent.wait_exited()) << c.name;
        EXPECT_EQ(agent.lines(), std::vector<std::string>{"got line"}) << c.name;
    }
}

TEST_F(StopTest, ACodexInterruptNamesTheSessionAndTurn) {
    TurnRegistry registry;
    TestAgent agent(kIdle);
    auto record = agent.record(types::AgentKind::Codex);
    record->agent_turn_id->value = "t1";
    register_agent(registry, "c", std::move(record));
    interrupt_turn(registry, "c", std::string("s1"));
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"got interrupt s1 t1"});
}

TEST_F(StopTest, AStopDuringAStartIsParkedThenApplied) {
    TurnRegistry registry;
    auto claim = claim_start(registry, "c");
    MV_ASSERT_OK(claim);
    interrupt_turn(registry, "c", std::nullopt);
    stop_turn(registry, "c");
    TestAgent agent(kIdle);
    register_agent(registry, "c", agent.record());
    ASSERT_TRUE(take_stop_request(registry, "c"));
    EXPECT_FALSE(take_stop_request(registry, "c"));
    stop_turn(registry, "c");
    claim.value().release();
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(StopTest, StopAllTurnsWithNoneReturnsAndHardKillsTheStubborn) {
    TurnRegistry empty;
    stop_all_turns(empty);

    TurnRegistry registry;
    TestAgent polite(kIdle), stubborn(kStubborn);
    ASSERT_TRUE(stubborn.wait_line("ready"));
    auto idle = polite.record();
    idle->turn_finished->store(true);
    auto cancelled = idle->cancelled;
    register_agent(registry, "a", std::move(idle));
    register_agent(registry, "b", stubborn.record());
    stop_all_turns(registry);
    EXPECT_TRUE(cancelled->load());
    ASSERT_TRUE(polite.wait_exited());
    ASSERT_TRUE(stubborn.wait_exited());
    std::lock_guard lock(registry.running.lock);
    EXPECT_EQ(registry.running.value.size(), 2u);
}

TEST_F(StopTest, TurnHoldsMessage) {
    TurnRegistry registry;
    EXPECT_FALSE(turn_holds_message(registry, "c", "m1"));
    auto record = std::make_unique<RunningAgent>();
    record->queued->items.push_back({"m1", "hi", {}, {}});
    register_agent(registry, "c", std::move(record));
    EXPECT_TRUE(turn_holds_message(registry, "c", "m1"));
    EXPECT_FALSE(turn_holds_message(registry, "c", "M1"));
}

// Stops race lines being sent, the agent being retired and its output ending.
TEST_F(StopTest, StopsRaceSendLineRetireAndTheOutputEnd) {
    for (int round = 0; round < 8; ++round) {
        TurnRegistry registry;
        TestAgent agent(round % 2 ? kIdle
                                  : "while IFS= read -r l; do echo \"got $l\"; [ \"$l\" = quit ] && exit 0; done");
        auto record = agent.record();
        auto turn_finished = record->turn_finished;
        auto stdin = record->stdin;
        register_agent(registry, "c", std::move(record));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) process::send_line(*stdin, i == 25 ? "quit" : "x");
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            turn_finished->store(true);
            retire_agent(registry, "c");
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            stop_turn(registry, "c", std::string("bye"));
            interrupt_turn(registry, "c", std::nullopt);
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            process::MessageQueue steering;
            process::close_stdin_if_idle(*stdin, steering);
        });
        go = true;
        for (auto& t : threads) t.join();
        stop_all_turns(registry);
        ASSERT_TRUE(agent.wait_exited()) << round;
    }
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
