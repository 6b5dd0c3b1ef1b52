// Whole chats through the headless shell's commands, with the turn tests' scripted agent as the
// Claude kind (the morvellan_test_headless_agent build).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell built with the test agent layer"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::test_marker;

// A step of the scripted agent that prints one line of the test layer's parsed-event form.
std::string out(Json members) { return "out " + members.dump(); }

class HeadlessChat : public ::testing::Test {
protected:
    // Each turn start takes the next step list.
    HeadlessClient& start(const std::vector<std::vector<std::string>>& scripts) {
        const fs::path file = morvellan_test::test_dir() / "scripts.json";
        morvellan_test::write_file(file, Json(scripts).dump());
        shell_.emplace(MORVELLAN_TEST_HEADLESS_AGENT, std::vector<morvellan_server::system::process::EnvChange>{
                                                          {"MORVELLAN_TEST_AGENT_SCRIPTS", file.string()}});
        return *shell_;
    }
    // One event as "type", with the text of a text event and the status of a completion.
    static std::string describe(const Json& event) {
        std::string text = event.value("type", "?");
        if (event.contains("text") && event["text"].is_string()) text += " " + event["text"].get<std::string>();
        if (text == "turnCompleted") text += " " + event.value("status", "");
        return text;
    }
    // The agent-event stream of one chat, described.
    std::vector<std::string> shown(const std::string& chat) {
        std::vector<std::string> texts;
        for (const Json& payload : shell_->events()) {
            if (payload.value("threadId", "") == chat) texts.push_back(describe(payload["event"]));
        }
        return texts;
    }
    // Waits for the chat's event described as `text`.
    bool saw(const std::string& chat, const std::string& text) {
        return static_cast<bool>(shell_->wait_line([&](const Json& line) {
            return line.is_object() && line.value("event", "") == "agent-event" &&
                   line["payload"].value("threadId", "") == chat && describe(line["payload"]["event"]) == text;
        }));
    }
    // No process of this test is left, zombies included (the shell's orphans come to us).
    void expect_nothing_left() {
        shell_.reset();
        morvellan_test::expect_nothing_marked_left();
    }

    morvellan_test::StandInInit init_;
    std::optional<HeadlessClient> shell_;
};

TEST_F(HeadlessChat, ASentMessageStreamsItsEventsInOrderAndCancelEndsTheTurn) {
    HeadlessClient& shell = start({{
        "echo-input",
        out({{"t", "text"}, {"text", "first part"}}),
        out({{"t", "tool"}, {"id", "t1"}, {"name", "Bash"}, {"summary", "ls"}}),
        out({{"t", "toolDone"}, {"id", "t1"}, {"output", "a b"}, {"error", false}}),
        out({{"t", "text"}, {"text", "second part"}}),
        "hang",
    }});
    const Json chat = shell.ok("create_thread",
                               {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
    ASSERT_TRUE(chat.contains("id")) << chat.dump();
    const std::string id = chat["id"];
    EXPECT_EQ(chat["title"], "New chat");

    const Json sent = shell.ok(
        "send_message", {{"threadId", id}, {"text", "hi agent"}, {"attachments", Json::array()}, {"queue", false}});
    EXPECT_EQ(sent["role"], "user");
    EXPECT_EQ(sent["text"], "hi agent");
    ASSERT_TRUE(saw(id, "textDelta \n\nsecond part")) << testing::PrintToString(shown(id));

    EXPECT_EQ(shell.ok("cancel_turn", {{"threadId", id}}), nullptr);
    ASSERT_TRUE(saw(id, "turnCompleted cancelled"));
    // The whole stream, in the order the agent wrote it: the user's message, the reply, its text and
    // tool, and the cancelled end. The first message's title comes from a thread of its own, so its
    // event has no fixed place in the stream.
    std::vector<std::string> stream = shown(id);
    std::erase(stream, "titleUpdated");
    EXPECT_EQ(stream, (std::vector<std::string>{"messageStarted", "messageStarted", "textDelta hi agent",
                                                "textDelta first part", "toolStarted", "toolFinished",
                                                "textDelta \n\nsecond part", "turnCompleted cancelled"}));

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    expect_nothing_left();

    // A new shell lists the chat with both messages as they were emitted.
    HeadlessClient& again = start({});
    const Json listed = again.ok("list_threads");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], id);
    const Json stored = again.ok("get_thread", {{"id", id}});
    ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump();
    EXPECT_EQ(stored["messages"][0]["text"], "hi agent");
    EXPECT_EQ(stored["messages"][1]["text"], "hi agentfirst part\n\nsecond part");
    EXPECT_EQ(stored["messages"][1]["status"], "cancelled");
    ASSERT_EQ(stored["messages"][1]["tools"].size(), 1u);
    EXPECT_EQ(stored["messages"][1]["tools"][0]["name"], "Bash");
}

}  // namespace
}  // namespace morvellan::shell::headless

namespace morvellan::shell::headless {
namespace {

// Quit while two agents run: one that ignores SIGTERM and one that left a grandchild holding its
// output. Both trees are gone once the shell has exited.
TEST_F(HeadlessChat, QuitEndsEveryRunningAgentTree) {
    HeadlessClient& shell = start({
        {"echo-input", "ignore-term", "hang"},
        {"echo-input", "grandchild", "hang"},
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        const Json chat = shell.ok(
            "create_thread", {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
        const std::string id = chat["id"];
        ids.push_back(id);
        shell.ok(
            "send_message",
            {{"threadId", id}, {"text", "run " + std::to_string(i)}, {"attachments", Json::array()}, {"queue", false}});
        ASSERT_TRUE(saw(id, "textDelta run " + std::to_string(i)));
    }
    // Both agents, the grandchild and the sleeps of their loops.
    EXPECT_GE(morvellan_test::marked_processes(test_marker()).size(), 3u);
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless

namespace morvellan::shell::headless {
namespace {

// Quit right behind a send: the turn the send is starting is registered before the exit path runs,
// so it is stopped too.
TEST_F(HeadlessChat, QuitRightAfterASendStillEndsTheAgentItStarts) {
    HeadlessClient& shell = start({{"echo-input", "hang"}});
    const Json chat = shell.ok("create_thread",
                               {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
    const std::string id = chat["id"];
    shell.send(Json{{"id", "send"},
                    {"cmd", "send_message"},
                    {"args", {{"threadId", id}, {"text", "go"}, {"attachments", Json::array()}, {"queue", false}}}}
                   .dump() +
               "\nquit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status()->code, 0);
    const auto sent = shell.wait_line(
        [](const Json& line) { return line.is_object() && line.contains("id") && line["id"] == "send"; });
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->contains("ok")) << sent->dump();
    expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
