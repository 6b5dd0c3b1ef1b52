#include "orchestration/turn/process/stdin_writer.h"

#include <gtest/gtest.h>

#include "logging/files/sink.h"
#include "orchestration/turn/agent_fixture.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

using morvellan_test::AgentTest;
using morvellan_test::TestAgent;

using StdinWriterTest = AgentTest;

// The agent echoes each line it reads, then says "end" once its input has ended.
constexpr const char* kEcho = "while IFS= read -r l; do echo \"got $l\"; done; echo end";

TEST_F(StdinWriterTest, LinesArriveInOrder) {
    TestAgent agent(kEcho);
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(send_line(*agent.stdin, "line " + std::to_string(i)));
    MessageQueue steering(system::LockRank::Steering);
    close_stdin_if_idle(*agent.stdin, steering);
    ASSERT_TRUE(agent.wait_exited());
    const auto lines = agent.lines();
    ASSERT_EQ(lines.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], "got line " + std::to_string(i));
    EXPECT_EQ(lines.back(), "end");
}

TEST_F(StdinWriterTest, AWaitingSteeringMessageKeepsTheInputOpen) {
    TestAgent agent(kEcho);
    MessageQueue steering(system::LockRank::Steering);
    steering.push_back({"m1", "steer", {}, {}});
    close_stdin_if_idle(*agent.stdin, steering);
    EXPECT_TRUE(send_line(*agent.stdin, "still open"));
    ASSERT_TRUE(agent.wait_line("got still open"));
    EXPECT_TRUE(agent.alive());
    steering.clear();
    close_stdin_if_idle(*agent.stdin, steering);
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), (std::vector<std::string>{"got still open", "end"}));
}

TEST_F(StdinWriterTest, AfterTheCloseNothingIsTakenAndTheAgentSeesTheEndAfterTheEarlierLines) {
    TestAgent agent(kEcho);
    EXPECT_TRUE(send_line(*agent.stdin, "a"));
    EXPECT_TRUE(send_line(*agent.stdin, "b"));
    MessageQueue steering(system::LockRank::Steering);
    close_stdin_if_idle(*agent.stdin, steering);
    EXPECT_FALSE(send_line(*agent.stdin, "c"));
    ASSERT_TRUE(agent.wait_exited());
    EXPECT_EQ(agent.lines(), (std::vector<std::string>{"got a", "got b", "end"}));
}

TEST_F(StdinWriterTest, AWriteToAnAgentThatClosedItsInputEndsTheWriter) {
    // The agent closes its input at once and lives on until told by a file.
    TestAgent agent("exec 0<&-; echo closed; while [ ! -e \"$MORVELLAN_TEST_DIR/go\" ]; do sleep 0.05; done");
    ASSERT_TRUE(agent.wait_line("closed"));
    // The first writes may still be taken by the channel; once the writer has failed, none is.
    EXPECT_TRUE(morvellan_test::eventually([&] { return !send_line(*agent.stdin, "x"); }));
    morvellan_test::write_file(morvellan_test::test_dir() / "go", "1");
    ASSERT_TRUE(agent.wait_exited());
}

TEST_F(StdinWriterTest, WithoutAPipeTheWriterIsClosed) {
    StdinWriter writer = open_stdin_slot(system::process::Fd(), "chat", 1, types::AgentKind::Antigravity);
    EXPECT_FALSE(write_line(writer, "x"));
}

TEST_F(StdinWriterTest, ALineWithASecretIsLoggedRedactedAndWrittenWhole) {
    logging::files::LogSink sink("agents.log");
    MV_ASSERT_OK(sink.start(morvellan_test::test_dir() / "logs"));
    sink.set_level(logging::LogLevel::Trace);
    auto child = system::process::spawn(morvellan_test::agent_command("IFS= read -r l; printf '%s\\n' \"$l\""));
    MV_ASSERT_OK(child);
    provider::turn::KindEntry entry;
    entry.redact = [](std::string_view line) { return provider::turn::redact_members(line, {"pin"}); };
    provider::turn::install(types::AgentKind::Api, entry);
    StdinWriter writer = open_stdin_slot(std::move(child->stdin_pipe()), "chat", 7, types::AgentKind::Api,
                                         {.redact = {}, .sink = &sink});
    provider::turn::install(types::AgentKind::Api, {});
    const std::string line = R"({"type":"request","door":{"pin":"opaque-77","room":"hall"}})";
    EXPECT_TRUE(write_line(writer, line));
    writer.sender.reset();
    EXPECT_EQ(morvellan_test::read_to_end(child->stdout_pipe()), line + "\n");
    MV_ASSERT_OK(child->wait());
    sink.flush();
    const std::string logged = morvellan_test::read_file(morvellan_test::test_dir() / "logs" / "agent-api.log");
    EXPECT_NE(logged.find("[redacted]"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("opaque-77"), std::string::npos) << logged;
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::process
