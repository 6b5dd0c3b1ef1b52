// The pinned Claude Code CLI as the chat's agent through whole turns, against the model stand-in:
// it lives on after its turn, takes the next message in the same process, and keeps living after
// an interrupt it confirms. Skipped when the CLI is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestration/output/ingest/live_agent_fixture.h"
#include "orchestration/turn/process/timings.h"
#include "provider/claude/input/input.h"
#include "provider/claude/parse/stream.h"
#include "support/model_standin.h"
#include "support/peers.h"

namespace morvellan_test {
namespace {

namespace claude = ms::provider::claude;

class RealClaudeIdle : public RealClaudeTest {
protected:
    // Full access is refused to root, which test machines run as.
    void add_supervised_chat(const std::string& id) {
        add_chat_in(id, Kind::Claude, ms::types::AccessMode::Supervised);
    }
};

TEST_F(RealClaudeIdle, ClaudeLivesOnAfterItsTurnAndItsNextMessageStartsANewReply) {
    add_supervised_chat("c");
    MV_ASSERT_OK(start("c", "say hello"));
    ASSERT_TRUE(eventually([&] { return idle("c"); }, std::chrono::seconds(90)))
        << ::testing::PrintToString(shown("c"));
    auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Complete);
    EXPECT_EQ(stored("c").messages.back().text, "Hello from the stand-in.");

    ASSERT_TRUE(write_to_agent("c", claude::input::user_message("and again", {})));
    ASSERT_TRUE(eventually([&] { return events_of<out::TurnCompleted>("c").size() == 2 && idle("c"); },
                           std::chrono::seconds(90)));
    const auto started = events_of<out::MessageStarted>("c");
    done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(done[1].messageId, started[1].message.id);
    EXPECT_EQ(done[1].status, ms::types::MessageStatus::Complete);
    const auto chat = stored("c");
    ASSERT_EQ(chat.messages.size(), 3u);
    EXPECT_EQ(chat.messages[2].text, "Hello from the stand-in.");
    ASSERT_TRUE(retire("c"));
}

TEST_F(RealClaudeIdle, AnInterruptClaudeConfirmsCancelsTheReplyAndKeepsTheProcess) {
    auto timings = short_timings();
    timings.interrupt_wait = std::chrono::seconds(60);
    process::ScopedTimings patient(timings);
    add_supervised_chat("c");
    MV_ASSERT_OK(start("c", "SLOW"));
    ASSERT_TRUE(wait_recorded([&] { return !events_of<out::TextDelta>("c").empty(); }, std::chrono::seconds(90)));
    runner::interrupt_turn(server().turns, "c", std::nullopt);
    ASSERT_TRUE(eventually([&] { return idle("c"); }, std::chrono::seconds(90)));
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, ms::types::MessageStatus::Cancelled);
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        EXPECT_FALSE(agent.cancelled.load());
        EXPECT_EQ(agent.interrupts->answered.load(), agent.interrupts->requested.load());
    }));
    ASSERT_TRUE(wait_recorded([&] {
        for (const auto& hook : hooks())
            if (hook == Hook{"interrupt", "cancelled"}) return true;
        return false;
    }));
    ASSERT_TRUE(retire("c"));
}

}  // namespace
}  // namespace morvellan_test
