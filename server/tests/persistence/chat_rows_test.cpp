#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "persistence/db_fixture.h"
#include "persistence/threads/threads.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence {
namespace {

using types::Message;
using types::Thread;

Message user_message(std::string id, std::uint64_t at) {
    Message m;
    m.id = std::move(id);
    m.role = types::Role::User;
    m.text = "Rename \"value\" to 'amount'";
    m.createdAt = at;
    m.status = types::MessageStatus::Complete;
    m.attachments = {{types::AttachmentKind::Image, "/tmp/paste.png", "paste.png"}};
    m.steer = true;
    return m;
}

// Every stored member set, so a column that is dropped or misplaced shows.
Message full_reply(std::string id, std::uint64_t at) {
    Message m;
    m.id = std::move(id);
    m.role = types::Role::Assistant;
    m.text = "Done: ünïcode, \"quotes\", back\\slash";
    m.createdAt = at;
    m.status = types::MessageStatus::Error;
    types::ToolCall tool;
    tool.id = "t1";
    tool.name = "Edit";
    tool.summary = "src/a.rs";
    tool.status = types::ToolStatus::Done;
    tool.parent = "t0";
    tool.startedAt = at + 1;
    tool.endedAt = at + 2;
    tool.output = "ok";
    tool.lines = types::EditLines{3, 1};
    m.tools = {tool};
    m.plan = {{"Read", types::ToolStatus::Done}, {"Write", types::ToolStatus::Running}};
    m.files = {"src/a.rs", "src/b.rs"};
    m.error = "the agent stopped";
    types::Approval approval;
    approval.id = "ap1";
    approval.title = "Run tests";
    approval.detail = "cargo test";
    approval.status = types::ApprovalStatus::Allowed;
    approval.answers = {{"q1", {"yes"}}};
    approval.suggestions = {"cargo *"};
    approval.auto_ = true;
    m.approvals = {approval};
    m.attachments = {{types::AttachmentKind::Folder, "/src", "src"}};
    m.queued = true;
    m.cutOff = true;
    m.refusal = types::Refusal{"cyber", "blocked"};
    m.parts = {types::TextPart{"hello"}, types::ThinkingPart{"hmm", at, at + 5}, types::ToolPart{"t1"}};
    m.finishedAt = at + 9;
    m.usage = types::TokenUsage{10, 20, 30, 40, 50};
    m.turn = types::TurnTrees{"aaaa", "bbbb"};
    types::TurnChecks checks;
    checks.status = types::CheckStatus::Failed;
    checks.command = "make test";
    checks.failures = {{"unit", "1 failed"}};
    checks.at = at + 10;
    m.checks = checks;
    return m;
}

Thread full_chat(std::string id, std::uint64_t at) {
    Thread t;
    t.id = id;
    t.projectId = "p1";
    t.title = "Fix the parser";
    t.agent = types::AgentKind::Codex;
    t.model = "gpt-5";
    t.accessMode = types::AccessMode::AutoAcceptEdits;
    t.effort = "high";
    t.compactWindow = 180000;
    t.background = types::ChatBackground{types::PresetBackground{"dunes"}};
    t.sessionId = "s-1";
    t.createdAt = at;
    t.goal = types::Goal{"ship it", types::GoalStatus::Paused, at, 2, 100, std::nullopt, 7};
    t.folderId = "f1";
    t.archivedAt = at + 100;
    t.parent = types::ThreadParent{"parent-chat", "tool-9"};
    t.planMode = true;
    t.slashCommands = {{"review", "Review the diff"}, {"init", std::nullopt}};
    t.importedFrom = "opencode";
    t.contextPending = true;
    t.role = "reviewer";
    t.favorite = true;
    t.pinned = true;
    t.position = -static_cast<std::int64_t>(at);
    t.role_pending = true;
    t.messages = {user_message(id + "-m0", at), full_reply(id + "-m1", at + 1)};
    return t;
}

Thread bare_chat(std::string id, std::int64_t position) {
    Thread t;
    t.id = std::move(id);
    t.title = "bare";
    t.createdAt = 5;
    t.position = position;
    return t;
}

class ChatRows : public morvellan_test::MigratedDb {
protected:
    Status save(const Thread& t) {
        return in_transaction([&](sqlite::Transaction& tx) -> Status {
            MV_TRY(threads::upsert_thread(tx, t));
            for (std::size_t i = 0; i < t.messages.size(); ++i) {
                MV_TRY(threads::upsert_message(tx, t.id, i, t.messages[i]));
            }
            return {};
        });
    }
    std::vector<Thread> load() {
        auto chats = threads::load_threads(db());
        MV_EXPECT_OK(chats);
        return chats ? *chats : std::vector<Thread>{};
    }
    const Thread* find(const std::vector<Thread>& chats, const std::string& id) {
        for (const Thread& t : chats) {
            if (t.id == id) return &t;
        }
        return nullptr;
    }
};

TEST_F(ChatRows, EmptyDatabaseLoadsNothing) {
    EXPECT_TRUE(load().empty());
    auto folders = threads::load_folders(db());
    ASSERT_TRUE(folders);
    EXPECT_TRUE(folders->empty());
}

TEST_F(ChatRows, WrittenAndReadBackEqual) {
    const Thread a = full_chat("a", 1767225600000);
    Thread b = bare_chat("b", -1);
    for (int i = 0; i < 5; ++i) b.messages.push_back(user_message("b-m" + std::to_string(i), 10 + i));
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(save(b));
    const auto chats = load();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0], a);  // position order: a is at minus its creation time
    EXPECT_EQ(chats[1], b);
    EXPECT_EQ(sql("SELECT agent, access_mode, plan_mode, role_pending FROM threads WHERE id = 'a';"),
              "codex|auto-accept-edits|1|1\n");
    EXPECT_EQ(sql("SELECT role, status, files, quote(usage) FROM messages WHERE id = 'b-m0';"),
              "user|complete|[]|NULL\n");
}

// A reply's running background tasks live in memory only.
TEST_F(ChatRows, BackgroundTasksAreNotStored) {
    Thread t = bare_chat("c", 0);
    t.messages = {full_reply("c-m0", 1)};
    t.messages.edit(0).background.push_back({});
    ASSERT_TRUE(save(t));
    const auto chats = load();
    ASSERT_EQ(chats.size(), 1u);
    ASSERT_EQ(chats[0].messages.size(), 1u);
    EXPECT_TRUE(chats[0].messages[0].background.empty());
    t.messages.edit(0).background.clear();
    EXPECT_EQ(chats[0], t);
}

TEST_F(ChatRows, ChatWithoutMessagesOrSideKeys) {
    sql("INSERT INTO threads (id, title, agent, created_at) VALUES ('x', 'T', 'claude', 7);");
    const auto chats = load();
    ASSERT_EQ(chats.size(), 1u);
    Thread want;
    want.id = "x";
    want.title = "T";
    want.createdAt = 7;
    EXPECT_EQ(chats[0], want);
}

TEST_F(ChatRows, GeminiLoadsAsAntigravityAndIsWrittenBackSo) {
    sql("INSERT INTO threads (id, title, agent, created_at) VALUES ('g', 'T', 'gemini', 7);");
    auto chats = load();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].agent, types::AgentKind::Antigravity);
    ASSERT_TRUE(save(chats[0]));
    EXPECT_EQ(sql("SELECT agent FROM threads;"), "antigravity\n");
}

// One unreadable row anywhere fails the whole load.
TEST_F(ChatRows, UnreadableRowFailsTheLoad) {
    struct Case {
        const char* what;
        const char* sql;
        const char* error;
    };
    const Case cases[] = {
        {"agent", "UPDATE threads SET agent = 'Claude' WHERE id = 'b'",
         "conversion error from type Text at index 3 (agent): unknown variant `Claude`, expected one of "
         "`claude`, "
         "`codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {"access mode", "UPDATE threads SET access_mode = 'yolo' WHERE id = 'b'",
         "conversion error from type Text at index 7 (access_mode): unknown variant `yolo`, expected one of "
         "`supervised`, `auto-accept-edits`, `auto`, `full-access`"},
        {"role", "UPDATE messages SET role = 'system' WHERE id = 'b-m1'", nullptr},
        {"status", "UPDATE messages SET status = 'done' WHERE id = 'b-m1'", nullptr},
        {"negative creation", "UPDATE threads SET created_at = -1 WHERE id = 'b'",
         "conversion error from type Integer at index 6 (created_at): the value -1 is negative"},
        {"negative archive time", "UPDATE threads SET archived_at = -5 WHERE id = 'b'", nullptr},
        {"negative finish time", "UPDATE messages SET finished_at = -5 WHERE id = 'b-m1'", nullptr},
        {"text where a flag is read", "UPDATE threads SET plan_mode = 'yes' WHERE id = 'b'",
         "invalid column type Text at index 14 (plan_mode)"},
        {"a real position", "UPDATE threads SET position = 1.5 WHERE id = 'b'", nullptr},
        {"a blob title", "UPDATE threads SET title = X'41' WHERE id = 'b'", nullptr},
        {"a title that is not UTF-8", "UPDATE threads SET title = CAST(X'C3' AS TEXT) WHERE id = 'b'", nullptr},
        {"a JSON column that is not text", "UPDATE messages SET tools = X'5B5D' WHERE id = 'b-m1'", nullptr},
        {"a side key that is not text", "INSERT INTO app_state VALUES ('pinned:b', X'31')", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM threads; DELETE FROM messages; DELETE FROM app_state;");
        Thread a = bare_chat("a", 0), b = bare_chat("b", 1);
        b.messages = {user_message("b-m0", 1), full_reply("b-m1", 2)};
        ASSERT_TRUE(save(a));
        ASSERT_TRUE(save(b));
        sql(std::string(c.sql) + ";");
        auto chats = threads::load_threads(db());
        ASSERT_FALSE(chats);
        if (c.error) {
            EXPECT_EQ(chats.error(), c.error);
        }
    }
}

// Stored JSON that does not read as its record or list gives the empty value; the chat still loads.
TEST_F(ChatRows, BadJsonColumnGivesTheEmptyValue) {
    Thread t = full_chat("j", 100);
    ASSERT_TRUE(save(t));
    sql("UPDATE threads SET goal = '5', parent = 'not json', slash_commands = '{}';"
        "UPDATE messages SET tools = 'null', plan = '[1]', files = '[\"a\",', approvals = '', "
        "attachments = '[{}]', parts = '[{\"type\":\"nope\"}]', usage = '[]', refusal = '{', turn = 'true', "
        "checks = '\"x\"' WHERE id = 'j-m1';"
        "UPDATE app_state SET value = '{\"kind\":\"video\"}' WHERE key = 'chat-background:j';");
    const std::string stored =
        sql("SELECT goal, tools FROM threads JOIN messages ON thread_id = threads.id "
            "WHERE messages.id = 'j-m1';");
    const auto chats = load();
    ASSERT_EQ(chats.size(), 1u);
    Thread want = t;
    want.goal.reset();
    want.parent.reset();
    want.slashCommands.clear();
    want.background.reset();
    Message& m = want.messages.edit(1);
    m.tools.clear(), m.plan.clear(), m.files.clear(), m.approvals.clear(), m.attachments.clear(), m.parts.clear();
    m.usage.reset(), m.refusal.reset(), m.turn.reset(), m.checks.reset();
    EXPECT_EQ(chats[0], want);
    // Nothing is rewritten by reading.
    EXPECT_EQ(sql("SELECT goal, tools FROM threads JOIN messages ON thread_id = threads.id "
                  "WHERE messages.id = 'j-m1';"),
              stored);
}

TEST_F(ChatRows, SideKeyTable) {
    struct Case {
        const char* what;
        const char* rows;  // app_state rows for chat "s"
        std::optional<std::uint64_t> compact_window;
        std::optional<types::ChatBackground> background;
        bool favorite;
        bool pinned;
    };
    const Case cases[] = {
        {"none", "", std::nullopt, std::nullopt, false, false},
        {"plain window", "('compact-window:s', '150000')", 150000, std::nullopt, false, false},
        {"plus sign", "('compact-window:s', '+42')", 42, std::nullopt, false, false},
        {"trailing space", "('compact-window:s', '42 ')", std::nullopt, std::nullopt, false, false},
        {"minus", "('compact-window:s', '-42')", std::nullopt, std::nullopt, false, false},
        {"empty", "('compact-window:s', '')", std::nullopt, std::nullopt, false, false},
        {"above 64 bits", "('compact-window:s', '18446744073709551616')", std::nullopt, std::nullopt, false, false},
        {"background none is a kind", "('chat-background:s', '{\"kind\":\"none\"}')", std::nullopt,
         types::ChatBackground{types::NoBackground{}}, false, false},
        {"image", "('chat-background:s', '{\"kind\":\"image\",\"path\":\"/p.png\"}')", std::nullopt,
         types::ChatBackground{types::ImageBackground{"/p.png"}}, false, false},
        {"unreadable background", "('chat-background:s', 'x')", std::nullopt, std::nullopt, false, false},
        {"favorite 0 and pinned empty", "('favorite:s', '0'), ('pinned:s', '')", std::nullopt, std::nullopt, true,
         true},
        {"another chat's keys", "('favorite:s2', '1'), ('compact-window:s2', '5'), ('pinned:', '1')", std::nullopt,
         std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql("DELETE FROM threads; DELETE FROM app_state;"
            "INSERT INTO threads (id, title, agent, created_at) VALUES ('s', 'T', 'claude', 1);" +
            (*c.rows ? std::string("INSERT INTO app_state VALUES ") + c.rows + ";" : std::string()));
        const auto chats = load();
        ASSERT_EQ(chats.size(), 1u);
        EXPECT_EQ(chats[0].compactWindow, c.compact_window);
        EXPECT_EQ(chats[0].background, c.background);
        EXPECT_EQ(chats[0].favorite, c.favorite);
        EXPECT_EQ(chats[0].pinned, c.pinned);
    }
}

TEST_F(ChatRows, SideKeysAreWrittenAndDeletedWithTheChat) {
    Thread t = bare_chat("s", 0);
    t.compactWindow = 99;
    t.background = types::ChatBackground{types::NoBackground{}};
    t.favorite = true;
    t.pinned = true;
    ASSERT_TRUE(save(t));
    EXPECT_EQ(sql("SELECT key, value FROM app_state ORDER BY key;"),
              "chat-background:s|{\"kind\":\"none\"}\ncompact-window:s|99\nfavorite:s|1\npinned:s|1\n");
    t.compactWindow.reset();
    t.background.reset();
    t.favorite = false;
    ASSERT_TRUE(save(t));
    EXPECT_EQ(sql("SELECT key, value FROM app_state ORDER BY key;"), "pinned:s|1\n");
}

TEST_F(ChatRows, StoredChatKeepsCreationPositionAndFolder) {
    Thread t = full_chat("k", 1000);
    ASSERT_TRUE(save(t));
    Thread changed = t;
    changed.createdAt = 2000;
    changed.position = 55;
    changed.folderId = "other";
    changed.title = "Renamed";
    changed.model.reset();
    ASSERT_TRUE(save(changed));
    const auto chats = load();
    ASSERT_EQ(chats.size(), 1u);
    Thread want = changed;
    want.createdAt = t.createdAt;
    want.position = t.position;
    want.folderId = t.folderId;
    EXPECT_EQ(chats[0], want);
}

TEST_F(ChatRows, MessageOfAnotherChatKeepsItsChatRoleAndCreation) {
    Thread a = bare_chat("a", 0), b = bare_chat("b", 1);
    a.messages = {user_message("m", 10)};
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(save(b));
    Message moved = full_reply("m", 99);
    ASSERT_TRUE(in_transaction([&](sqlite::Transaction& tx) { return threads::upsert_message(tx, "b", 3, moved); }));
    EXPECT_EQ(sql("SELECT thread_id, position, role, created_at, text, status FROM messages;"),
              "a|3|user|10|" + moved.text + "|error\n");
}

// The hint that a row is not stored at its position only skips the in-place update: a row that is
// there after all, or elsewhere, or in another chat, is written as without it.
TEST_F(ChatRows, ARowTakenAsNotInPlaceIsWrittenAsAnyOther) {
    struct Case {
        const char* name;
        std::vector<std::string> stored;  // message ids of the chat before the write
        std::size_t position;
        const char* chat;  // the chat the write names
        const char* want;  // thread_id, position, role and text of the written row
    };
    const Case cases[] = {
        {"new", {}, 0, "c", "c|0|assistant|new"},
        {"in place", {"x"}, 0, "c", "c|0|user|new"},
        {"elsewhere", {"y", "x"}, 0, "c", "c|0|user|new"},
        {"another chat's", {"x"}, 2, "d", "c|2|user|new"},
    };
    int round = 0;
    for (const Case& c : cases) {
        for (const threads::InPlace hint : {threads::InPlace::Maybe, threads::InPlace::No}) {
            SCOPED_TRACE(std::string(c.name) + (hint == threads::InPlace::No ? ", not in place" : ", maybe"));
            const std::string n = std::to_string(round++);
            Thread chat = bare_chat("c" + n, 0);
            for (const std::string& id : c.stored) chat.messages.push_back(user_message(id + n, 1));
            ASSERT_TRUE(save(chat));
            ASSERT_TRUE(save(bare_chat("d" + n, 1)));
            Message m = full_reply("x" + n, 2);
            m.text = "new";
            ASSERT_TRUE(in_transaction(
                [&](sqlite::Transaction& tx) { return threads::upsert_message(tx, c.chat + n, c.position, m, hint); }));
            const std::string want = std::string(c.want).replace(1, 0, n) + "\n";
            EXPECT_EQ(sql("SELECT thread_id, position, role, text FROM messages WHERE id = 'x" + n + "';"), want);
        }
    }
}

TEST_F(ChatRows, EqualPositionsAllLoadAndOrphanMessagesAreNotRead) {
    Thread a = bare_chat("a", 7), b = bare_chat("b", 7);
    a.messages = {user_message("a0", 1), user_message("a1", 2)};
    ASSERT_TRUE(save(a));
    ASSERT_TRUE(save(b));
    sql("UPDATE messages SET position = 0; "
        "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files) "
        "VALUES ('o', 'gone', 0, 'user', 'x', 1, 'complete', '[]', '[]', '[]');");
    const auto chats = load();
    ASSERT_EQ(chats.size(), 2u);
    const Thread* la = find(chats, "a");
    ASSERT_NE(la, nullptr);
    EXPECT_EQ(la->messages.size(), 2u);
    EXPECT_NE(find(chats, "b"), nullptr);
}

TEST_F(ChatRows, MessagesComeInPositionOrder) {
    Thread a = bare_chat("a", 0);
    a.messages = {user_message("z", 1), user_message("y", 2), user_message("x", 3)};
    ASSERT_TRUE(save(a));
    const auto chats = load();
    ASSERT_EQ(chats.size(), 1u);
    ASSERT_EQ(chats[0].messages.size(), 3u);
    EXPECT_EQ(chats[0].messages[0].id, "z");
    EXPECT_EQ(chats[0].messages[2].id, "x");
}

// Times and token counts above the signed range fail the write instead of turning negative; the
// caller's transaction then leaves nothing behind.
TEST_F(ChatRows, UnsignedAboveTheSignedRangeFailsTheWrite) {
    const std::uint64_t too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    Thread t = bare_chat("u", 0);
    t.createdAt = too_big;
    EXPECT_FALSE(save(t));
    t.createdAt = 1;
    t.archivedAt = too_big;
    EXPECT_FALSE(save(t));
    t.archivedAt.reset();
    t.messages = {user_message("u0", too_big)};
    EXPECT_FALSE(save(t));
    t.messages.edit(0).createdAt = 1;
    t.messages.edit(0).finishedAt = too_big;
    EXPECT_FALSE(save(t));
    EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM threads) + (SELECT COUNT(*) FROM messages);"), "0\n");

    // The largest signed value itself is stored and read back.
    t.messages.edit(0).finishedAt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(save(t));
    EXPECT_EQ(load().at(0), t);
}

}  // namespace
}  // namespace morvellan_server::persistence
