#include "harness/agent/turn/agent_turn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/agent/captured_events.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/input.h"
#include "support/result_assert.h"

namespace morvellan_server::harness::agent::turn {
namespace {

using morvellan_test::CapturedEvents;

json::Value line(std::string_view text) { return json::parse(text).value(); }

AgentTurn turn_with_input() {
    AgentTurn turn;
    turn.input = std::make_shared<system::channel::Channel<json::Value>>();
    return turn;
}

TEST(AgentState, AnEventIsOneCompactLineWithItsMembersInNameOrder) {
    CapturedEvents captured;
    json::Value event = json::Value::object();
    event["type"] = "api.usage";
    event["input"] = 3;
    event["cacheRead"] = 0;
    event["id"] = "x";
    write_event(event);
    write_event(line(R"({"type":"api.session_lost"})"));
    json::Value text = json::Value::object();
    text["type"] = "api.text";
    text["delta"] = "é \"q\"\n";
    write_event(text);
    EXPECT_EQ(captured.lines(), (std::vector<std::string>{
                                    "{\"cacheRead\":0,\"id\":\"x\",\"input\":3,\"type\":\"api.usage\"}\n",
                                    "{\"type\":\"api.session_lost\"}\n",
                                    "{\"delta\":\"é \\\"q\\\"\\n\",\"type\":\"api.text\"}\n",
                                }));
}

TEST(AgentState, LinesFromTwoWritersAtOnceStayWhole) {
    CapturedEvents captured;
    const std::string big(100'000, 'x');
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                json::Value event = json::Value::object();
                event["type"] = "api.text";
                event["delta"] = std::to_string(w) + big;
                write_event(event);
            }
        });
    for (auto& t : writers) t.join();
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& l : lines) {
        ASSERT_TRUE(l.ends_with("\n"));
        MV_ASSERT_OK(json::parse(l));
    }
}

// The real standard output on a file that takes no bytes: the write and the flush fail, and the
// turn goes on.
TEST(AgentState, AFailedWriteToStandardOutputIsIgnored) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, STDOUT_FILENO), STDOUT_FILENO);
    ::close(full);
    json::Value event = json::Value::object();
    event["type"] = "api.text";
    event["delta"] = std::string(1 << 20, 'y');
    write_event(event);
    write_event(event);
    std::clearerr(stdout);
    ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
    ::close(saved);
    SUCCEED();
}

TEST(AgentState, InputLinesOutsideAWait) {
    struct Case {
        const char* line;
        std::size_t pending;
        std::uint64_t window;
        bool reply;
    };
    const Case cases[] = {
        {R"({"type":"steer","text":"more","images":[]})", 1, 9, false},
        {R"({"type":"compact"})", 1, 9, false},
        {R"({"type":"compactWindow","window":5000})", 0, 5000, false},
        {R"({"type":"compactWindow","window":0})", 0, 0, false},
        {R"({"type":"compactWindow","window":-1})", 0, 0, false},
        {R"({"type":"compactWindow","window":5000.0})", 0, 0, false},
        {R"({"type":"compactWindow","window":5e3})", 0, 0, false},
        {R"({"type":"compactWindow","window":"5000"})", 0, 0, false},
        {R"({"type":"compactWindow","window":18446744073709551616})", 0, 0, false},
        {R"({"type":"compactWindow"})", 0, 0, false},
        {R"({"type":"reply","id":"a","allow":true})", 0, 9, true},
        {R"({"type":"Steer","text":"x"})", 0, 9, false},
        {R"({"type":7})", 0, 9, false},
        {R"({"text":"no type"})", 0, 9, false},
        {R"(["steer"])", 0, 9, false},
        {R"("steer")", 0, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AgentTurn turn;
        turn.compact_window = 9;
        const auto back = take_input(turn, line(c.line));
        EXPECT_EQ(turn.pending_input.size(), c.pending);
        if (c.pending == 1) {
            EXPECT_EQ(turn.pending_input[0], line(c.line));
        }
        EXPECT_EQ(turn.compact_window, c.window);
        EXPECT_EQ(back.has_value(), c.reply);
        if (back) {
            EXPECT_EQ(*back, line(c.line));
        }
    }
}

TEST(AgentState, AWaitTakesOnlyItsOwnReplyAndKeepsWhatComesMeanwhile) {
    AgentTurn turn = turn_with_input();
    turn.compact_window = 100;
    for (const char* text : {
             R"({"type":"reply","id":7,"allow":true})",        // the number 7 is not the id "7"
             R"({"type":"reply","id":"other","allow":true})",  // no call awaits it
             R"({"type":"steer","text":"while you wait","images":[]})", R"({"type":"compactWindow","window":4000})",
             R"({"type":"noise"})", R"({"type":"reply","id":"7","allow":"true"})",
             R"({"type":"reply","id":"7","allow":true})",  // the same id again
         })
        turn.input->send(line(text));
    const auto reply = wait_for_reply(turn, "7");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, line(R"({"type":"reply","id":"7","allow":"true"})"));
    // The text "true" lets nothing run.
    EXPECT_FALSE(allowed(*reply));
    EXPECT_EQ(turn.compact_window, 4000u);
    ASSERT_EQ(turn.pending_input.size(), 1u);
    EXPECT_EQ(turn.pending_input[0].value("text", ""), "while you wait");
    EXPECT_FALSE(turn.input_closed);

    // The second reply with that id answers the next wait for the same id, and is dropped by any
    // other wait.
    AgentTurn again = turn_with_input();
    again.input->send(line(R"({"type":"reply","id":"7","allow":true})"));
    again.input->send(line(R"({"type":"reply","id":"7","allow":true})"));
    again.input->send(line(R"({"type":"reply","id":"8","allow":false})"));
    again.input->close();
    ASSERT_TRUE(wait_for_reply(again, "7").has_value());
    const auto next = wait_for_reply(again, "8");
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(allowed(*next));
    EXPECT_FALSE(wait_for_reply(again, "7").has_value());
    EXPECT_TRUE(again.input_closed);
    EXPECT_TRUE(allowed(line(R"({"type":"reply","id":"9","allow":true})")));
}

TEST(AgentState, AClosedInputEndsTheWaitAndEveryLaterOne) {
    AgentTurn turn = turn_with_input();
    std::thread reader([&] {
        turn.input->send(line(R"({"type":"steer","text":"late","images":[]})"));
        turn.input->close();
    });
    EXPECT_FALSE(wait_for_reply(turn, "a").has_value());
    reader.join();
    EXPECT_TRUE(turn.input_closed);
    EXPECT_EQ(turn.pending_input.size(), 1u);
    EXPECT_FALSE(wait_for_reply(turn, "a").has_value());

    AgentTurn no_channel;
    EXPECT_FALSE(wait_for_reply(no_channel, "a").has_value());
    EXPECT_TRUE(no_channel.input_closed);
}

TEST(AgentState, AWaitGetsItsReplyFromAnotherThread) {
    AgentTurn turn = turn_with_input();
    std::thread reader([&] {
        for (int i = 0; i < 1000; ++i) turn.input->send(line(R"({"type":"steer","text":"s","images":[]})"));
        turn.input->send(line(R"({"type":"reply","id":"call_1","output":"done"})"));
    });
    const auto reply = wait_for_reply(turn, "call_1");
    reader.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->value("output", ""), "done");
    EXPECT_EQ(turn.pending_input.size(), 1000u);
}

}  // namespace
}  // namespace morvellan_server::harness::agent::turn
