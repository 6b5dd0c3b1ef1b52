#include "persistence/store/changes_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "types/goal.h"
#include "types/tool_call.h"

namespace morvellan_server::persistence::store::changes {
namespace {

using morvellan_test::chat;
using morvellan_test::chat_message;
using types::Thread;

class MessageChanges : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        log_writes();
    }
    void add(const Thread& t) {
        ASSERT_TRUE(store().insert_threads({t}));
        writes();
    }
    Thread stored(const std::string& id) { return store().find_thread(id).value_or(Thread{}); }
    std::string message_rows(const std::string& chat_id) {
        return sql("SELECT id, position, text FROM messages WHERE thread_id = '" + chat_id + "' ORDER BY position;");
    }
};

types::ToolCall tool(std::string id, types::ToolStatus status, bool subagent, bool parent) {
    types::ToolCall t;
    t.id = std::move(id);
    t.status = status;
    if (subagent) t.subagent = types::SubAgent{};
    if (parent) t.parent = "outer";
    return t;
}

TEST_F(MessageChanges, AppendReportsFirstMessageRunningSubagentsAndSession) {
    Thread empty = chat("a", 1000, 0);
    empty.model = "m1";
    add(empty);
    Thread busy = chat("b", 1000, 2, std::nullopt);
    busy.sessionId = "s-b";
    types::Message with_tools = busy.messages[0];
    with_tools.tools = {tool("sub-run", types::ToolStatus::Running, true, false),
                        tool("child", types::ToolStatus::Running, true, true),
                        tool("plain", types::ToolStatus::Running, false, false),
                        tool("sub-pending", types::ToolStatus::Pending, true, false),
                        tool("sub-done", types::ToolStatus::Done, true, false),
                        tool("sub-error", types::ToolStatus::Error, true, false)};
    busy.messages.edit(0) = with_tools;
    types::Message later = busy.messages[1];
    later.tools = {tool("sub-later", types::ToolStatus::Running, true, false)};
    busy.messages.edit(1) = later;
    add(busy);

    std::optional<FirstMessageInfo> first;
    std::vector<std::string> ids{"stale"};
    std::optional<std::string> session = "stale";
    ASSERT_TRUE(store().update_thread("a", append_user_message(chat_message("new-a", "hi"), first, ids, session)));
    EXPECT_EQ(first, (FirstMessageInfo{"Chat a", "m1", types::AgentKind::Claude, "p1"}));
    EXPECT_EQ(ids, std::vector<std::string>{});
    EXPECT_EQ(session, std::nullopt);
    EXPECT_EQ(message_rows("a"), "new-a|0|hi\n");

    first.reset();
    ASSERT_TRUE(store().update_thread("b", append_user_message(chat_message("new-b", "hi"), first, ids, session)));
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(ids, (std::vector<std::string>{"sub-run", "sub-later"}));
    EXPECT_EQ(session, "s-b");
    EXPECT_EQ(stored("b").messages.back().id, "new-b");
    // One message row, however long the chat.
    EXPECT_EQ(writes(), "chat a\nmessage new-a at 0\nchat b\nmessage new-b at 2\n");
}

TEST_F(MessageChanges, UnknownChatRunsNothingAndKeepsTheCallersValues) {
    std::optional<FirstMessageInfo> first;
    std::vector<std::string> ids;
    std::optional<std::string> session;
    ASSERT_TRUE(store().update_thread("none", append_user_message(chat_message("x", "hi"), first, ids, session)));
    bool queued = false;
    ASSERT_TRUE(store().update_thread("none", mark_queued(
                                                  "x", "none", [](auto, auto) { return true; }, queued)));
    EXPECT_EQ(first, std::nullopt);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(session, std::nullopt);
    EXPECT_FALSE(queued);
    EXPECT_EQ(writes(), "");
}

TEST_F(MessageChanges, RemoveTakesEveryMessageWithTheId) {
    Thread t = chat("a", 1000, 3);
    types::Message twin = t.messages[0];
    t.messages.push_back(twin);
    add(t);
    ASSERT_TRUE(store().update_thread("a", remove_message("a-m0")));
    EXPECT_EQ(message_rows("a"), "a-m1|0|text 1\na-m2|1|text 2\n");
    ASSERT_TRUE(store().update_thread("a", remove_message("absent")));
    EXPECT_EQ(message_rows("a"), "a-m1|0|text 1\na-m2|1|text 2\n");
    writes();
    ASSERT_TRUE(store().update_thread("a", remove_message("absent")));
    EXPECT_EQ(writes(), "chat a\n");
}

TEST_F(MessageChanges, SteerMarksTheFirstMessageWithTheId) {
    Thread t = chat("a", 1000, 2);
    types::Message twin = t.messages[1];
    t.messages.push_back(twin);
    add(t);
    ASSERT_TRUE(store().update_thread("a", mark_steer("a-m1")));
    ASSERT_TRUE(store().update_thread("a", mark_steer("absent")));
    const Thread after = stored("a");
    EXPECT_EQ((std::vector<bool>{after.messages[0].steer, after.messages[1].steer, after.messages[2].steer}),
              (std::vector<bool>{false, true, false}));
}

TEST_F(MessageChanges, QueuedMarkIsTheTurnsAnswerOrTheOldFlag) {
    struct Case {
        bool held;
        bool already;
        bool want;
    };
    const std::vector<Case> cases{{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << " already " << c.already);
        Thread t = chat("q", 1000, 1);
        t.messages.edit(0).queued = c.already;
        ASSERT_TRUE(store().delete_thread("q"));
        add(t);
        std::vector<std::string> asked;
        bool queued = false;
        auto holds = [&](std::string_view chat_id, std::string_view id) {
            asked.push_back(std::string(chat_id) + "/" + std::string(id));
            return c.held;
        };
        ASSERT_TRUE(store().update_thread("q", mark_queued("q-m0", "q", holds, queued)));
        EXPECT_EQ(queued, c.want);
        EXPECT_EQ(stored("q").messages[0].queued, c.want);
        for (const auto& question : asked) EXPECT_EQ(question, "q/q-m0");
    }
    // No message with the id: the flag keeps the caller's value.
    bool queued = true;
    ASSERT_TRUE(store().update_thread("q", mark_queued(
                                               "absent", "q", [](auto, auto) { return false; }, queued)));
    EXPECT_TRUE(queued);
}

TEST_F(MessageChanges, QueueEditPassesOverAMessageThatIsNotQueued) {
    Thread t = chat("a", 1000, 1);
    types::Message twin = t.messages[0];
    twin.queued = true;
    t.messages.push_back(twin);
    add(t);
    const std::vector<types::Attachment> files{{types::AttachmentKind::File, "/p/f.txt", "f.txt"}};
    ASSERT_TRUE(store().update_thread("a", edit_queued("a-m0", "edited", files)));
    const Thread after = stored("a");
    EXPECT_EQ(after.messages[0].text, "text 0");
    EXPECT_EQ(after.messages[1].text, "edited");
    EXPECT_EQ(after.messages[1].attachments, files);
    writes();
    ASSERT_TRUE(store().update_thread("a", edit_queued("a-m9", "none", {})));
    EXPECT_EQ(writes(), "chat a\n");
}

TEST_F(MessageChanges, UnqueueAndRequeueUseOnlyTheListedIds) {
    Thread t = chat("a", 1000, 3);
    for (std::size_t i = 0; i < 3; ++i) t.messages.edit(i).queued = true;
    add(t);
    const std::vector<types::Message> listed{chat_message("a-m0", ""), chat_message("elsewhere", ""),
                                             chat_message("a-m2", "")};
    ASSERT_TRUE(store().update_thread("a", unqueue_messages(listed)));
    auto flags = [&] {
        const Thread after = stored("a");
        return std::vector<bool>{after.messages[0].queued, after.messages[1].queued, after.messages[2].queued};
    };
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, false}));
    ASSERT_TRUE(store().update_thread("a", requeue_messages(listed)));
    EXPECT_EQ(flags(), (std::vector<bool>{true, true, true}));
}

TEST_F(MessageChanges, RestoreCutsTheChatAndOwesTheRestToTheNextSession) {
    struct Case {
        std::size_t keep;
        std::size_t left;
        bool pending;
    };
    for (const Case& c : std::vector<Case>{{0, 0, false}, {2, 2, true}, {5, 5, true}, {9, 5, true}}) {
        SCOPED_TRACE(c.keep);
        Thread t = chat("r", 1000, 5);
        t.sessionId = "s";
        t.goal = types::Goal{};
        ASSERT_TRUE(store().delete_thread("r"));
        add(t);
        ASSERT_TRUE(store().update_thread("r", restore_checkpoint(c.keep)));
        const Thread after = stored("r");
        EXPECT_EQ(after.messages.size(), c.left);
        EXPECT_EQ(after.sessionId, std::nullopt);
        EXPECT_EQ(after.goal, std::nullopt);
        EXPECT_EQ(after.contextPending, c.pending);
        if (c.keep == 2) {
            EXPECT_EQ(writes(), "chat r\ndelete r-m2\ndelete r-m3\ndelete r-m4\n");
        }
        writes();
    }
    // Reopened, the database says the same.
    open();
    EXPECT_EQ(stored("r").messages.size(), 5u);
    EXPECT_TRUE(stored("r").contextPending);
}

}  // namespace
}  // namespace morvellan_server::persistence::store::changes
