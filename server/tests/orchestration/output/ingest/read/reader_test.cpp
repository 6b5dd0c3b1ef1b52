#include "orchestration/output/ingest/read/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestration/turn/turn_fixture.h"

namespace morvellan_test {
namespace {

using ms::types::MessageStatus;
namespace runner = ms::orchestration::turn::runner;

class Reader : public TurnTest {};

TEST_F(Reader, APlainTurnShowsItsEventsInOrderAndStoresTheReply) {
    add_chat("c");
    add_scripts(
        {{"echo-input", tool_line("t1", "Read", "a.txt"), tool_done_line("t1", "ok"), text_line("done"), "exit 0"}});
    MV_ASSERT_OK(start("c", "what is in a.txt"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta what is in a.txt", "toolStarted",
                                                    "toolFinished", "textDelta \n\ndone", "turnCompleted complete"}));
    const auto chat = stored("c");
    ASSERT_EQ(chat.messages.size(), 2u);
    const auto& reply = chat.messages.back();
    EXPECT_EQ(reply.id, events_of<out::MessageStarted>("c").at(0).message.id);
    EXPECT_EQ(reply.text, "what is in a.txt\n\ndone");
    EXPECT_EQ(reply.status, MessageStatus::Complete);
    ASSERT_EQ(reply.tools.size(), 1u);
    EXPECT_EQ(reply.tools[0].output, "ok");
    EXPECT_EQ(hooks(), (std::vector<Hook>{{"userPromptSubmit", ""}, {"stop", "complete"}, {"sessionEnd", "complete"}}));
    EXPECT_EQ(queued_senders(), std::vector<std::string>{"c"});
}

TEST_F(Reader, TheFinalStatusComesFromTheErrorTextTheErrorOutputAndTheExitCode) {
    struct Case {
        std::vector<std::string> script;
        MessageStatus status;
        std::string error;
    } cases[] = {
        {{"err one", "err ", "err two", "err three", "err four", "exit 1"}, MessageStatus::Error, "two\nthree\nfour"},
        {{"exit 1"}, MessageStatus::Error, "Agent exited with code 1"},
        {{line("error", {{"text", "first"}}), line("error", {{"text", "second"}}), "exit 0"},
         MessageStatus::Error,
         "first"},
        {{"err only noise", "exit 0"}, MessageStatus::Complete, ""},
        // Not JSON, twice, then a line of no event: the turn goes on.
        {{"out not json", "out {", "out {\"t\":\"unknown\"}", "exit 0"}, MessageStatus::Complete, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_chat(id);
        add_scripts({c.script});
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(settled());
        auto done = events_of<out::TurnCompleted>(id);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].status, c.status);
        EXPECT_EQ(done[0].error.value_or(""), c.error);
        EXPECT_EQ(stored(id).messages.back().status, c.status);
    }
}

TEST_F(Reader, AStopMidTurnCancelsItAndALostSessionIsIgnored) {
    for (const bool stubborn : {false, true}) {
        const std::string id = stubborn ? "stubborn" : "plain";
        SCOPED_TRACE(id);
        add_chat(id);
        std::vector<std::string> script{text_line("working"), line("sessionLost")};
        if (stubborn) script.insert(script.begin(), "ignore-term");
        script.push_back("hang");
        add_scripts({script});
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(wait_event(id, "textDelta"));
        runner::stop_turn(server().turns, id);
        ASSERT_TRUE(settled());
        EXPECT_EQ(shown(id),
                  (std::vector<std::string>{"messageStarted", "textDelta working", "turnCompleted cancelled"}));
        EXPECT_EQ(launches().size(), stubborn ? 2u : 1u) << "no rerun";
    }
    EXPECT_EQ(hooks().at(1), (Hook{"interrupt", "cancelled"}));
    EXPECT_EQ(hooks().at(2), (Hook{"sessionEnd", "cancelled"}));
    EXPECT_EQ(queued_senders(), std::vector<std::string>{});
}

TEST_F(Reader, AGrandchildHoldingTheOutputNeitherKeepsTheTurnNorOutlivesIt) {
    add_chat("c");
    add_scripts({{text_line("hi"), "grandchild", "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c").back(), "turnCompleted complete");
    // TearDown: no process of the test is left.
}

TEST_F(Reader, TwoAcceptedSteeringMessagesInARowOpenOneReply) {
    add_chat("c");
    add_scripts({{text_line("a"), line("steerAccepted"), line("steerAccepted"), text_line("b"), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "textDelta a", "turnCompleted complete",
                                                    "messageStarted", "textDelta b", "turnCompleted complete"}));
    const auto started = events_of<out::MessageStarted>("c");
    const auto done = events_of<out::TurnCompleted>("c");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(done[0].messageId, started[0].message.id);
    EXPECT_EQ(done[1].messageId, started[1].message.id);
    const auto chat = stored("c");
    ASSERT_EQ(chat.messages.size(), 3u);
    EXPECT_EQ(chat.messages[1].text, "a");
    EXPECT_EQ(chat.messages[2].text, "b");
}

TEST_F(Reader, ARefusedSteeringMessageIsQueuedAgain) {
    add_chat("c");
    {
        ms::types::Message steered;
        steered.id = "s1";
        steered.role = ms::types::Role::User;
        steered.text = "also this";
        steered.steer = true;
        MV_ASSERT_OK(server().store->update_thread("c", [&](ms::types::Thread& t) { t.messages.push_back(steered); }));
    }
    add_scripts({{"wait " + flag("go").string(), line("steerRefused", {{"reason", "busy"}}), "exit 0"}});
    MV_ASSERT_OK(start("c"));
    ASSERT_TRUE(with_entry("c", [](runner::AgentSession& agent) {
        agent.steering().push_back({"s1", "also this", {}, {}});
    }));
    release("go");
    ASSERT_TRUE(settled());
    // Refused: queued at once; then the turn's end holds it as the chat's queued message.
    EXPECT_EQ(shown("c"), (std::vector<std::string>{"messageStarted", "messageQueued s1 true", "messageQueued s1 true",
                                                    "turnCompleted complete"}));
    const auto& message = stored("c").messages[1];
    EXPECT_EQ(message.id, "s1");
    EXPECT_TRUE(message.queued);
    EXPECT_FALSE(message.steer);
    EXPECT_EQ(queued_senders(), std::vector<std::string>{"c"});
}

TEST_F(Reader, EightIdenticalToolCallsInARowStopTheAgent) {
    // The outputs of the calls, in order; "file" is a file change between two calls.
    struct Case {
        std::vector<std::string> calls;
        bool stopped;
    } cases[] = {
        {{"same", "same", "same", "same", "same", "same", "same", "same"}, true},
        {{"same", "same", "same", "same", "file", "same", "same", "same", "same"}, false},
        {{"same", "same", "same", "same", "same", "same", "same", "other", "same"}, false},
        {{"same", "same", "same", "same", "same", "same", "same", "failed"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        SCOPED_TRACE(id);
        add_chat(id);
        std::vector<std::string> script;
        int call = 0;
        for (const auto& output : c.calls) {
            if (output == "file") {
                script.push_back(line("file", {{"path", "x"}}));
                continue;
            }
            const std::string tool = "t" + std::to_string(call++);
            script.push_back(tool_line(tool, "Bash", "ls"));
            script.push_back(tool_done_line(tool, output, output == "failed"));
        }
        // A stopped agent never gets here.
        script.push_back(c.stopped ? "hang" : "exit 0");
        add_scripts({script});
        MV_ASSERT_OK(start(id));
        ASSERT_TRUE(settled());
        const auto done = events_of<out::TurnCompleted>(id);
        ASSERT_EQ(done.size(), 1u);
        if (c.stopped) {
            EXPECT_EQ(done[0].status, MessageStatus::Error);
            EXPECT_EQ(done[0].error, "Stopped: the agent called Bash 8 times in a row without getting anywhere.");
        } else {
            EXPECT_EQ(done[0].status, MessageStatus::Complete);
        }
    }
}

}  // namespace
}  // namespace morvellan_test
