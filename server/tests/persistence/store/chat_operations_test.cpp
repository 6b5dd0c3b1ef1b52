#include <gtest/gtest.h>

#include <map>

#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;
using types::Thread;

class ChatOperations : public morvellan_test::StoreTest {
protected:
    void SetUp() override { open(); }
    // id -> "position folder" from memory, and the same from the rows, which must agree.
    std::string places() {
        std::map<std::string, std::string> by_id;
        for (const Thread& t : store().snapshot_threads()) {
            by_id[t.id] = std::to_string(t.position) + " " + t.folderId.value_or("-");
        }
        std::string memory;
        for (const auto& [id, place] : by_id) memory += id + " " + place + "\n";
        EXPECT_EQ(sql("SELECT id || ' ' || position || ' ' || COALESCE(folder_id, '-') FROM threads ORDER BY id;"),
                  memory);
        return memory;
    }
};

TEST_F(ChatOperations, InsertWritesChatsWithTheirMessagesAndAppends) {
    ASSERT_TRUE(store().insert_threads({chat("x", 500)}));
    ASSERT_TRUE(store().insert_threads({chat("a", 1000, 3), chat("b", 2000, 3)}));
    EXPECT_EQ(sql("SELECT thread_id, id, position FROM messages ORDER BY thread_id, position;"),
              "a|a-m0|0\na|a-m1|1\na|a-m2|2\nb|b-m0|0\nb|b-m1|1\nb|b-m2|2\n");
    const auto all = store().snapshot_threads();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], chat("a", 1000, 3));
    EXPECT_EQ(all[2], chat("b", 2000, 3));
}

// An id already stored, or given twice in one call, is refused, imported chats alike: nothing
// reaches rows or memory, and a later reorder still works.
TEST_F(ChatOperations, InsertRefusesAnIdAlreadyStored) {
    ASSERT_TRUE(store().insert_threads({chat("a", 1000, 2)}));
    const std::string before = rows();
    const auto memory = store().snapshot_threads();
    const std::pair<std::vector<Thread>, const char*> cases[] = {
        {{chat("n", 3000, 1), chat("a", 2000, 3)}, "A chat with the id a already exists"},
        {{chat("n", 3000, 1), chat("n", 4000)}, "The chat n is given twice"},
    };
    for (const auto& [chats, error] : cases) {
        const auto s = store().insert_threads(chats);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), error);
        const auto imported = store().insert_imported_threads(chats);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error(), error);
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(store().snapshot_threads(), memory);
    }
    ASSERT_TRUE(store().reorder_threads({"a"}, std::nullopt));
    open();
    EXPECT_EQ(store().snapshot_threads().size(), 1u);
}

TEST_F(ChatOperations, ClearKeepsEverythingButMessagesSessionAndGoal) {
    Thread a = chat("a", 1000, 2);
    a.sessionId = "s-1";
    a.goal = types::Goal{"ship", types::GoalStatus::Blocked, 5, {}, {}, {}, {}};
    a.folderId = "f1";
    a.pinned = true;
    ASSERT_TRUE(store().insert_threads({a, chat("b", 2000, 1)}));
    ASSERT_TRUE(store().clear_thread("a"));
    ASSERT_TRUE(store().clear_thread("nobody"));
    Thread want = a;
    want.messages.clear();
    want.sessionId.reset();
    want.goal.reset();
    EXPECT_EQ(store().find_thread("a"), want);
    EXPECT_EQ(sql("SELECT thread_id FROM messages;"), "b\n");
    open();
    EXPECT_EQ(store().find_thread("a"), want);
}

TEST_F(ChatOperations, DismissGoal) {
    Thread a = chat("a");
    a.goal = types::Goal{"ship", types::GoalStatus::Complete, 5, {}, {}, {}, {}};
    ASSERT_TRUE(store().insert_threads({a, chat("b")}));
    EXPECT_EQ(store().dismiss_goal("nobody", "5:ship").error(), "Chat not found");
    ASSERT_TRUE(store().dismiss_goal("a", "5:ship"));
    ASSERT_TRUE(store().dismiss_goal("b", "7:other"));  // no goal: the key is still written
    EXPECT_FALSE(store().find_thread("a")->goal);
    EXPECT_EQ(sql("SELECT key, value FROM app_state ORDER BY key; SELECT quote(goal) FROM threads WHERE id = 'a';"),
              "dismissed-goal:a|5:ship\ndismissed-goal:b|7:other\nNULL\n");
}

TEST_F(ChatOperations, DeleteTakesMessagesAndSideKeysAlong) {
    Thread a = chat("a", 1000, 2), b = chat("b", 2000, 1);
    a.pinned = a.favorite = b.pinned = true;
    a.compactWindow = 1;
    a.background = types::ChatBackground{types::NoBackground{}};
    ASSERT_TRUE(store().insert_threads({a, b}));
    ASSERT_TRUE(store().dismiss_goal("a", "5:ship"));
    ASSERT_TRUE(store().delete_thread("a"));
    ASSERT_TRUE(store().delete_thread("nobody"));
    EXPECT_FALSE(store().find_thread("a"));
    EXPECT_EQ(sql("SELECT id FROM threads; SELECT id FROM messages; SELECT key FROM app_state ORDER BY key;"),
              "b\nb-m0\ndismissed-goal:a\npinned:b\n");
}

TEST_F(ChatOperations, DeleteProjectThreadsLeavesOtherProjectsAlone) {
    Thread a = chat("a", 1000, 1), b = chat("b", 2000, 1, "p2"), c = chat("c", 3000, 1, std::nullopt);
    a.pinned = b.pinned = c.pinned = true;
    ASSERT_TRUE(store().insert_threads({a, b, c, chat("a2", 4000)}));
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    ASSERT_TRUE(store().create_folder({"f2", "p2", "Two"}));
    ASSERT_TRUE(store().delete_project_threads("p1"));
    std::vector<std::string> ids;
    for (const auto& t : store().snapshot_threads()) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(store().list_folders(), (std::vector<types::Folder>{{"f2", "p2", "Two"}}));
    EXPECT_EQ(sql("SELECT id FROM threads ORDER BY id; SELECT thread_id FROM messages ORDER BY 1;"
                  "SELECT key FROM app_state ORDER BY key; SELECT id FROM folders;"),
              "b\nc\nb\nc\npinned:b\npinned:c\nf2\n");
}

TEST_F(ChatOperations, KnownSessionsAndImportedSources) {
    Thread a = chat("a"), b = chat("b"), c = chat("c"), d = chat("d");
    a.sessionId = "s-1";
    b.sessionId = "s-1";
    b.agent = types::AgentKind::Codex;
    c.importedFrom = "opencode:1";
    d.importedFrom = "t3:9";
    ASSERT_TRUE(store().insert_threads({a, b, c, d}));
    using Session = std::pair<types::AgentKind, std::string>;
    EXPECT_EQ(store().known_sessions(),
              (std::vector<Session>{{types::AgentKind::Claude, "s-1"}, {types::AgentKind::Codex, "s-1"}}));
    EXPECT_EQ(store().imported_sources(), (std::vector<std::string>{"opencode:1", "t3:9"}));
}

// The reorder table: every listed chat takes its place in list order; archived chats of the same
// project and folder that are not listed keep their slots.
struct ReorderCase {
    const char* name;
    std::vector<Thread> chats;
    std::vector<std::string> ids;
    std::optional<std::string> folder;
    const char* places;
    friend void PrintTo(const ReorderCase& c, std::ostream* os) { *os << c.name; }
};

Thread placed(std::string id, std::int64_t position, std::optional<std::string> folder, bool archived = false,
              std::optional<std::string> project = std::string("p1")) {
    Thread t = chat(std::move(id), 1000, 0, std::move(project));
    t.position = position;
    t.folderId = std::move(folder);
    if (archived) t.archivedAt = 99;
    return t;
}

class Reorder : public ChatOperations, public ::testing::WithParamInterface<ReorderCase> {};

TEST_P(Reorder, Places) {
    ASSERT_TRUE(store().insert_threads(GetParam().chats));
    ASSERT_TRUE(store().reorder_threads(GetParam().ids, GetParam().folder));
    EXPECT_EQ(places(), GetParam().places);
    open();
    EXPECT_EQ(places(), GetParam().places);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reorder,
    ::testing::Values(ReorderCase{"InOneFolder",
                                  {placed("A", 0, "F"), placed("B", 1, "F"), placed("C", 2, "F")},
                                  {"C", "A", "B"},
                                  "F",
                                  "A 1 F\nB 2 F\nC 0 F\n"},
                      ReorderCase{
                          "ArchivedKeepsItsSlot",
                          {placed("A", 0, "F"), placed("X", 1, "F", true), placed("B", 2, "F"), placed("C", 3, "F")},
                          {"C", "A", "B"},
                          "F",
                          "A 2 F\nB 3 F\nC 0 F\nX 1 F\n"},
                      ReorderCase{"ArchivedListedMoves",
                                  {placed("A", 0, "F"), placed("X", 1, "F", true), placed("B", 2, "F")},
                                  {"B", "X", "A"},
                                  "F",
                                  "A 2 F\nB 0 F\nX 1 F\n"},
                      ReorderCase{"FirstIdUnknownSelectsNothing",
                                  {placed("A", 5, "G"), placed("X", 0, "F", true), placed("B", 7, std::nullopt)},
                                  {"nobody", "B", "A"},
                                  "F",
                                  "A 2 F\nB 1 F\nX 0 F\n"},
                      ReorderCase{"ChatFromAnotherFolderJoins",
                                  {placed("A", 0, "F"), placed("B", 1, "F"), placed("D", 0, "G")},
                                  {"A", "D", "B"},
                                  "F",
                                  "A 0 F\nB 2 F\nD 1 F\n"},
                      ReorderCase{"ToTopLevel",
                                  {placed("A", -3, std::nullopt), placed("X", -2, std::nullopt, true),
                                   placed("B", 4, "F"), placed("Y", -1, std::nullopt, true, "p2")},
                                  {"B", "A"},
                                  std::nullopt,
                                  "A 2 -\nB 0 -\nX 1 -\nY -1 -\n"},
                      ReorderCase{"ListedTwiceKeepsItsFirstPlace",
                                  {placed("A", 0, "F"), placed("B", 1, "F")},
                                  {"B", "A", "B"},
                                  "F",
                                  "A 1 F\nB 0 F\n"},
                      ReorderCase{"EmptyList", {placed("A", 4, "F")}, {}, "F", "A 4 F\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvellan_server::persistence::store
