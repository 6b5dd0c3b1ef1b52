#include "orchestration/turn/runner/stop.h"

#include <gtest/gtest.h>

#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/process/kill.h"
#include "orchestration/turn/runner/session.h"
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
    auto session = agent.session(registry, "c");
    session->turn_finished.store(true);
    registry.add(session);
    stop_turn(registry, "c", std::string("bye"));
    EXPECT_TRUE(session->cancelled.load());
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), std::vector<std::string>{"got bye"});
    // The session stays until the reader ends the turn.
    EXPECT_EQ(registry.session("c"), session);
}

TEST_F(StopTest, AnAgentIgnoringThePoliteStopDiesAfterTheGrace) {
    TurnRegistry registry;
    TestAgent agent(kStubborn);
    ASSERT_TRUE(agent.wait_line("ready"));
    registry.add(agent.session(registry, "c"));
    stop_turn(registry, "c");
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(StopTest, AnInterruptAnsweredInTimeKeepsTheProcess) {
    TurnRegistry registry;
    // The session's handshake, for the stand-in reader to answer; set before any line can come.
    auto answering = std::make_shared<std::atomic<Interrupts*>>(nullptr);
    TestAgent agent(kIdle, [answering](const std::string& line) {
        if (line != "got interrupt") return;
        Interrupts* interrupts = answering->load();
        interrupts->answered.store(interrupts->requested.load());
    });
    auto session = agent.session(registry, "c");
    answering->store(session->interrupts.get());
    const auto interrupts = session->interrupts;
    registry.add(session);
    interrupt_turn(registry, "c", std::nullopt);
    ASSERT_TRUE(agent.wait_line("got interrupt"));
    // Once the watcher has ended (the agent's input writer is the one thread left), the agent still
    // lives and takes lines.
    ASSERT_TRUE(morvellan_test::eventually([] { return process::detached_running() == 1; }));
    EXPECT_TRUE(agent.alive());
    EXPECT_EQ(interrupts->requested.load(), 1u);
    EXPECT_TRUE(session->send_line("after"));
    ASSERT_TRUE(agent.wait_line("got after"));
    stop_turn(registry, "c");
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(StopTest, AnUnansweredInterruptEndsTheProcessAndStopsTheScope) {
    system::scope::Scopes scopes(fake_systemctl());
    TurnRegistry registry(scopes);
    TestAgent agent(kIdle);
    registry.add(agent.session(registry, "c", types::AgentKind::Claude, "morvellan-agent-1.scope"));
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
        auto session = agent.session(registry, "c", c.kind);
        session->turn_finished.store(c.idle);
        session->set_agent_turn(c.agent_turn);
        registry.add(std::move(session));
        interrupt_turn(registry, "c", c.session, std::string("line"));
        ASSERT_TRUE(agent.wait_exited()) << c.name;
        EXPECT_EQ(agent.lines(), std::vector<std::string>{"got line"}) << c.name;
    }
}

TEST_F(StopTest, ACodexInterruptNamesTheSessionAndTurn) {
    TurnRegistry registry;
    TestAgent agent(kIdle);
    auto session = agent.session(registry, "c", types::AgentKind::Codex);
    session->set_agent_turn("t1");
    registry.add(std::move(session));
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
    registry.add(agent.session(registry, "c"));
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
    auto idle = polite.session(registry, "a");
    idle->turn_finished.store(true);
    registry.add(idle);
    registry.add(stubborn.session(registry, "b"));
    stop_all_turns(registry);
    EXPECT_TRUE(idle->cancelled.load());
    ASSERT_TRUE(polite.wait_exited());
    ASSERT_TRUE(stubborn.wait_exited());
    EXPECT_EQ(registry.live_chats(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StopTest, TurnHoldsMessage) {
    TurnRegistry registry;
    EXPECT_FALSE(turn_holds_message(registry, "c", "m1"));
    auto session = morvellan_test::bare_session(registry, "c");
    session->queued().push_back({"m1", "hi", {}, {}});
    registry.add(std::move(session));
    EXPECT_TRUE(turn_holds_message(registry, "c", "m1"));
    EXPECT_FALSE(turn_holds_message(registry, "c", "M1"));
}

// Stops race lines being sent, the agent being retired and its output ending.
TEST_F(StopTest, StopsRaceSendLineRetireAndTheOutputEnd) {
    for (int round = 0; round < 8; ++round) {
        TurnRegistry registry;
        TestAgent agent(round % 2 ? kIdle
                                  : "while IFS= read -r l; do echo \"got $l\"; [ \"$l\" = quit ] && exit 0; done");
        auto session = agent.session(registry, "c");
        registry.add(session);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) session->send_line(i == 25 ? "quit" : "x");
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            session->turn_finished.store(true);
            retire_agent(registry, "c");
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            stop_turn(registry, "c", std::string("bye"));
            interrupt_turn(registry, "c", std::nullopt);
        });
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            session->close_input_if_idle();
        });
        go = true;
        for (auto& t : threads) t.join();
        stop_all_turns(registry);
        ASSERT_TRUE(agent.wait_exited()) << round;
    }
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
