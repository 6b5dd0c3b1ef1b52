// A message written into an idle live agent whose answer comes at once: the reply must follow the
// message it answers, however the reader's thread and the sender's are scheduled.
#include "orchestration/turn/runner/deliver.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestration/messages/send/send.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/turn/kinds.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_CLAUDE_FIXTURES
#error "MORVELLAN_CLAUDE_FIXTURES names the folder of the recorded Claude Code turns"
#endif

namespace morvellan_server::orchestration::turn::runner {
namespace {

using types::AgentKind;
namespace out = morvellan_server::events;

// Every thread of this process, and so every child it starts, on one CPU: the reader and the
// sender then only interleave where the scheduler switches between them.
void pin_to_one_cpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        (void)sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one);
}

class IdleDelivery : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        saved_ = provider::turn::entry(AgentKind::Claude);
        // Claude Code's own description, its program a script that answers each message at once with
        // a recorded whole turn (the init line first, the result last) and stays alive.
        provider::turn::KindEntry entry = provider::turn::kind_entry(AgentKind::Claude);
        const std::string turn = std::string(MORVELLAN_CLAUDE_FIXTURES) + "/text_turn.jsonl";
        entry.program = [turn]() -> Result<system::process::Command> {
            system::process::Command command;
            command.program = "/bin/sh";
            command.args = {"-c", "while IFS= read -r line; do cat '" + turn + "'; done", "agent"};
            return command;
        };
        provider::turn::install(AgentKind::Claude, entry);
    }
    void TearDown() override {
        TurnTest::TearDown();
        provider::turn::install(AgentKind::Claude, saved_);
    }

    provider::turn::KindEntry saved_;
};

TEST_F(IdleDelivery, EveryReplyFollowsTheMessageItAnswers) {
    constexpr std::size_t kRounds = 200;
    const std::size_t before = add_chat("c").messages.size();
    pin_to_one_cpu();
    for (std::size_t round = 0; round < kRounds; ++round) {
        MV_ASSERT_OK(messages::send::send_message(server().message_services(), "c", "round " + std::to_string(round),
                                                  {}, false));
        ASSERT_TRUE(wait_recorded([&] { return events_of<out::TurnCompleted>("c").size() == round + 1; },
                                  std::chrono::seconds(60)))
            << "round " << round;
    }
    retire_agent(server().turns, "c");
    ASSERT_TRUE(settled());

    const types::Thread chat = stored("c");
    // U a message, A a completed reply, s one left streaming.
    std::string order;
    for (std::size_t i = before; i < chat.messages.size(); ++i)
        order += chat.messages[i].role == types::Role::User                  ? "U"
                 : chat.messages[i].status == types::MessageStatus::Complete ? "A"
                                                                             : "s";
    ASSERT_EQ(chat.messages.size(), before + 2 * kRounds) << order;
    for (std::size_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const types::Message& message = chat.messages[before + 2 * round];
        const types::Message& reply = chat.messages[before + 2 * round + 1];
        EXPECT_EQ(message.role, types::Role::User);
        EXPECT_EQ(message.text, "round " + std::to_string(round));
        EXPECT_EQ(reply.role, types::Role::Assistant);
        EXPECT_EQ(reply.status, types::MessageStatus::Complete);
        EXPECT_EQ(reply.text, "Hello from the stand-in.");
    }
    // One reply was opened per message.
    std::size_t replies = 0;
    for (const auto& started : events_of<out::MessageStarted>("c"))
        if (started.message.role == types::Role::Assistant) ++replies;
    EXPECT_EQ(replies, kRounds);
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
