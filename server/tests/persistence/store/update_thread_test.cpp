#include <gtest/gtest.h>

#include <thread>

#include "persistence/store/chat_changes.h"
#include "persistence/store/internal/thread_change.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "system/time.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;
using morvellan_test::chat_message;
using types::Thread;

// Every write to the messages and threads tables lands in a log table, so a test sees exactly
// which rows one call wrote.
class UpdateThread : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        log_writes();
    }
    void add(const Thread& t) {
        ASSERT_TRUE(store().insert_threads({t}));
        sql("DELETE FROM write_log;");
    }
    std::string stored_messages(const std::string& chat_id) {
        return sql("SELECT id, position, text FROM messages WHERE thread_id = '" + chat_id + "' ORDER BY position;");
    }
};

TEST_F(UpdateThread, UnknownChatIsSuccessWithoutRunningTheChange) {
    add(chat("a", 1000, 1));
    bool ran = false;
    EXPECT_TRUE(store().update_thread("b", [&](Thread&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(writes(), "");
}

// The chat row is written even when nothing changed; no message row is.
TEST_F(UpdateThread, ChangeThatAltersNothingWritesTheChatRowOnly) {
    Thread a = chat("a", 1000, 3);
    a.role = "reviewer";
    add(a);
    bool changed = false;
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_role("reviewer", changed)));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(store().update_thread("a", changes::generated_title("Old title", "New title", changed)));
    EXPECT_FALSE(changed);
    EXPECT_EQ(writes(), "chat a\nchat a\n");
    EXPECT_EQ(store().find_thread("a"), a);
}

struct MessageCase {
    const char* name;
    void (*change)(Thread&);
    const char* writes;
    const char* rows;
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

class MessageChanges : public UpdateThread, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageChanges, WritesOnlyWhatDiffers) {
    add(chat("a", 1000, 3));
    Thread want = *store().find_thread("a");
    GetParam().change(want);
    ASSERT_TRUE(store().update_thread("a", GetParam().change));
    EXPECT_EQ(writes(), GetParam().writes);
    EXPECT_EQ(stored_messages("a"), GetParam().rows);
    EXPECT_EQ(store().find_thread("a"), want);
    open();  // what was written reads back as what memory holds
    EXPECT_EQ(store().find_thread("a"), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageChanges,
    ::testing::Values(
        MessageCase{"Append", [](Thread& t) { t.messages.push_back(chat_message("new", "appended")); },
                    "chat a\nmessage new at 3\n", "a-m0|0|text 0\na-m1|1|text 1\na-m2|2|text 2\nnew|3|appended\n"},
        MessageCase{"InsertAtFront",
                    [](Thread& t) { t.messages.insert(t.messages.begin(), chat_message("new", "first")); },
                    "chat a\nmessage new at 0\nmessage a-m0 at 1\nmessage a-m1 at 2\nmessage a-m2 at 3\n",
                    "new|0|first\na-m0|1|text 0\na-m1|2|text 1\na-m2|3|text 2\n"},
        MessageCase{"RemoveMiddle", [](Thread& t) { t.messages.erase(t.messages.begin() + 1); },
                    "chat a\ndelete a-m1\nmessage a-m2 at 1\n", "a-m0|0|text 0\na-m2|1|text 2\n"},
        MessageCase{"Empty", [](Thread& t) { t.messages.clear(); }, "chat a\ndelete a-m0\ndelete a-m1\ndelete a-m2\n",
                    ""},
        MessageCase{"ReplaceById", [](Thread& t) { t.messages.edit(1) = chat_message("other", "instead"); },
                    "chat a\ndelete a-m1\nmessage other at 1\n", "a-m0|0|text 0\nother|1|instead\na-m2|2|text 2\n"},
        MessageCase{"EditOne", [](Thread& t) { t.messages.edit(2).text = "edited"; }, "chat a\nmessage a-m2 at 2\n",
                    "a-m0|0|text 0\na-m1|1|text 1\na-m2|2|edited\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure while writing the second of two changed messages undoes the chat row, the first
// message and every deletion; memory keeps the old chat.
TEST_F(UpdateThread, FailureHalfWayUndoesEverything) {
    add(chat("a", 1000, 4));
    const std::string before = rows();
    const auto old = store().find_thread("a");
    refuse("no_m3", "UPDATE", "messages", "NEW.id = 'a-m3'");
    const Status s = store().update_thread("a", [](Thread& t) {
        t.title = "renamed";
        t.messages.erase(t.messages.begin());  // every later message moves, a-m3 last
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Database error: refused by test");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(store().find_thread("a"), old);
}

TEST_F(UpdateThread, SimpleChatChanges) {
    add(chat("a", 1000, 1));
    bool changed = false;
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_role(std::nullopt, changed)));
    EXPECT_FALSE(changed);  // none and none are equal
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_role("reviewer", changed)));
    EXPECT_TRUE(changed);
    changed = false;
    ASSERT_TRUE(store().update_thread("a", changes::generated_title("Chat a", "Fix the parser", changed)));
    EXPECT_TRUE(changed);
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_model(types::AgentKind::Codex, "gpt-5")));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_effort("high")));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_pinned(true)));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_favorite(true)));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_plan_mode(true)));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_access_mode(types::AccessMode::Supervised)));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_compact_window(120000)));
    ASSERT_TRUE(store().update_thread(
        "a", changes::set_thread_background(types::ChatBackground{types::PresetBackground{"dunes"}})));
    const auto t = store().find_thread("a");
    EXPECT_EQ(t->role, "reviewer");
    EXPECT_TRUE(t->role_pending);
    EXPECT_EQ(t->title, "Fix the parser");
    EXPECT_EQ(t->agent, types::AgentKind::Codex);
    EXPECT_EQ(t->model, "gpt-5");
    EXPECT_EQ(t->effort, "high");
    EXPECT_TRUE(t->pinned && t->favorite && t->planMode);
    EXPECT_EQ(t->accessMode, types::AccessMode::Supervised);
    EXPECT_EQ(t->compactWindow, 120000u);
    EXPECT_EQ(sql("SELECT key, value FROM app_state ORDER BY key;"),
              "chat-background:a|{\"kind\":\"preset\",\"id\":\"dunes\"}\ncompact-window:a|120000\nfavorite:a|1\n"
              "pinned:a|1\n");
    open();
    EXPECT_EQ(store().find_thread("a"), t);

    // The custom-agent step, then the role ended: pending again with no role.
    ASSERT_TRUE(store().update_thread("a", changes::agent_told(std::nullopt)));
    EXPECT_FALSE(store().find_thread("a")->role_pending);
    EXPECT_EQ(store().find_thread("a")->role, "reviewer");
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_role(std::nullopt, changed)));
    EXPECT_EQ(store().find_thread("a")->role, std::nullopt);
    EXPECT_TRUE(store().find_thread("a")->role_pending);
    ASSERT_TRUE(store().update_thread("a", changes::agent_told("writer")));
    EXPECT_EQ(store().find_thread("a")->role, "writer");
    EXPECT_FALSE(store().find_thread("a")->role_pending);

    ASSERT_TRUE(store().update_thread("a", changes::set_thread_background(std::nullopt)));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_pinned(false)));
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_compact_window(std::nullopt)));
    EXPECT_EQ(sql("SELECT key FROM app_state ORDER BY key;"), "favorite:a\n");
}

TEST_F(UpdateThread, ArchivingStampsTheTimeEachTime) {
    add(chat("a"));
    const std::uint64_t before = morvellan_server::system::time::now_ms();
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_archived(true)));
    const std::uint64_t first = *store().find_thread("a")->archivedAt;
    EXPECT_GE(first, before);
    // The second stamp must be able to differ from the first.
    while (morvellan_server::system::time::now_ms() <= first) std::this_thread::yield();
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_archived(true)));
    EXPECT_GT(*store().find_thread("a")->archivedAt, first);
    EXPECT_EQ(sql("SELECT archived_at FROM threads;"), std::to_string(*store().find_thread("a")->archivedAt) + "\n");
    ASSERT_TRUE(store().update_thread("a", changes::set_thread_archived(false)));
    EXPECT_EQ(sql("SELECT quote(archived_at) FROM threads;"), "NULL\n");
}

TEST_F(UpdateThread, ForgetSessionAfterAMove) {
    Thread a = chat("a");
    a.sessionId = "s-1";
    add(a);
    ASSERT_TRUE(store().update_thread("a", changes::forget_session()));
    EXPECT_EQ(store().find_thread("a")->sessionId, std::nullopt);
    EXPECT_EQ(sql("SELECT quote(session_id) FROM threads;"), "NULL\n");
}

TEST(ThreadChange, RemovedIdsAndChangedIndices) {
    const Thread stored = chat("a", 1000, 4);
    const types::MessageList& was = stored.messages;
    types::MessageList changed{was[3], was[2], was[0]};  // equal copies, not shared: compared deeply
    EXPECT_EQ(store::removed_message_ids(was, changed), (std::vector<std::string>{"a-m1"}));
    EXPECT_EQ(store::changed_message_indices(was, changed), (std::vector<std::size_t>{0, 1, 2}));
    changed = {was[0], was[1], was[2], was[3]};
    EXPECT_TRUE(store::changed_message_indices(was, changed).empty());
    changed = was;
    changed.edit(1).queued = true;  // any field counts
    EXPECT_EQ(store::changed_message_indices(was, changed), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(store::removed_message_ids(was, changed).empty());
}

}  // namespace
}  // namespace morvellan_server::persistence::store
