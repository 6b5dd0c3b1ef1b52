// Every store write is all or nothing: a trigger refuses one chosen row, and the operation fails
// with the rows and memory as they were, and memory still equal to what a reopening reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "provider/probe/configured_paths.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;

struct AtomicCase {
    const char* name;
    const char* trigger_op;
    const char* table;
    const char* when;
    Status (*run)(store::Store&);
    friend void PrintTo(const AtomicCase& c, std::ostream* os) { *os << c.name; }
};

// Memory keeps chats in the order they were added; a reopening loads them by position.
std::vector<types::Thread> by_id(std::vector<types::Thread> chats) {
    std::sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return chats;
}

class AtomicityBase : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        types::Thread a = chat("a", 1000, 3), b = chat("b", 2000, 2), c = chat("c", 3000, 1, "p2");
        a.pinned = a.favorite = true;
        a.compactWindow = 5000;
        a.sessionId = "s-a";
        a.goal = types::Goal{"ship", types::GoalStatus::Paused, 5, {}, {}, {}, {}};
        a.folderId = b.folderId = "f1";
        ASSERT_TRUE(store().insert_threads({a, b, c}));
        ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
        ASSERT_TRUE(store().create_folder({"f2", "p2", "Two"}));
        ASSERT_TRUE(store().update_settings([](store::Settings& s) {
            s.projects = {{"p1", "One", "/src/one"}, {"p2", "Two", "/src/two"}};
            s.activeProjectId = "p1";
        }));
    }
};

class Atomicity : public AtomicityBase, public ::testing::WithParamInterface<AtomicCase> {};

TEST_P(Atomicity, RefusedRowLeavesRowsAndMemoryAsTheyWere) {
    const AtomicCase& c = GetParam();
    refuse("refuse_one", c.trigger_op, c.table, c.when);
    const std::string before = rows();
    const auto chats = store().snapshot_threads();
    const auto folders = store().list_folders();
    const auto settings = store().read_settings();
    morvellan_server::provider::probe::set_configured_paths({});
    morvellan_server::harness::tools::computer_use_switch::set_computer_use_enabled(false);

    const Status s = c.run(store());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Database error: refused by test");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(store().snapshot_threads(), chats);
    EXPECT_EQ(store().list_folders(), folders);
    EXPECT_EQ(store().read_settings(), settings);
    EXPECT_EQ(morvellan_server::provider::probe::configured_path(types::AgentKind::Claude), std::nullopt);
    EXPECT_FALSE(morvellan_server::harness::tools::computer_use_switch::computer_use_enabled());

    sql("DROP TRIGGER refuse_one;");
    open();
    EXPECT_EQ(by_id(store().snapshot_threads()), by_id(chats));
    EXPECT_EQ(store().list_folders(), folders);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Atomicity,
    ::testing::Values(AtomicCase{"UpdateThread", "UPDATE", "messages", "NEW.id = 'a-m2'",
                                 [](store::Store& st) {
                                     return st.update_thread("a", [](types::Thread& t) {
                                         t.title = "renamed";
                                         t.pinned = false;
                                         for (std::size_t i = 0; i < t.messages.size(); ++i)
                                             t.messages.edit(i).text += " edited";
                                     });
                                 }},
                      AtomicCase{"InsertThreads", "INSERT", "messages", "NEW.id = 'n2-m0'",
                                 [](store::Store& st) {
                                     return st.insert_threads({chat("n1", 5000, 3), chat("n2", 6000, 3)});
                                 }},
                      // The chat's row goes first and its last side key is refused: the row must come back.
                      AtomicCase{"DeleteThread", "DELETE", "app_state", "OLD.key = 'pinned:a'",
                                 [](store::Store& st) { return st.delete_thread("a"); }},
                      AtomicCase{"DeleteProjectThreads", "DELETE", "folders", "OLD.id = 'f1'",
                                 [](store::Store& st) { return st.delete_project_threads("p1"); }},
                      AtomicCase{"UpdateSettings", "INSERT", "projects", "NEW.id = 'p2'",
                                 [](store::Store& st) {
                                     return st.update_settings([](store::Settings& s) {
                                         s.projects[1].name = "Renamed";
                                         s.agentPaths = {{types::AgentKind::Claude, "/opt/claude"}};
                                         s.computerUse = true;
                                     });
                                 }},
                      AtomicCase{"ClearThread", "UPDATE", "threads", "NEW.id = 'a'",
                                 [](store::Store& st) { return st.clear_thread("a"); }},
                      AtomicCase{"DismissGoal", "UPDATE", "threads", "NEW.id = 'a'",
                                 [](store::Store& st) { return st.dismiss_goal("a", "5:ship"); }},
                      AtomicCase{"ReorderThreads", "UPDATE", "threads", "NEW.id = 'a'",
                                 [](store::Store& st) {
                                     return st.reorder_threads({"b", "a"}, std::string("f1"));
                                 }},
                      AtomicCase{"RemoveFolder", "DELETE", "folders", "OLD.id = 'f1'",
                                 [](store::Store& st) { return st.remove_folder("f1"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A deferred foreign key is checked at "COMMIT": the commit itself fails, the transaction is
// rolled back, and memory and the published settings stay as they were.
TEST_F(AtomicityBase, FailedCommitLeavesRowsAndMemoryAsTheyWere) {
    sql("CREATE TABLE guard (project TEXT REFERENCES projects (id) DEFERRABLE INITIALLY DEFERRED,"
        " message TEXT REFERENCES messages (id) DEFERRABLE INITIALLY DEFERRED);"
        "INSERT INTO guard VALUES ('p2', 'a-m1');");
    const std::string before = rows();
    const auto chats = store().snapshot_threads();
    const auto settings = store().read_settings();
    morvellan_server::harness::tools::computer_use_switch::set_computer_use_enabled(false);

    const Status removed = store().update_settings([](store::Settings& s) {
        s.projects.pop_back();
        s.computerUse = true;
    });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Database error: FOREIGN KEY constraint failed");
    const Status dropped =
        store().update_thread("a", [](types::Thread& t) { t.messages.erase(t.messages.begin() + 1); });
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "Database error: FOREIGN KEY constraint failed");

    EXPECT_EQ(rows(), before);
    EXPECT_EQ(store().snapshot_threads(), chats);
    EXPECT_EQ(store().read_settings(), settings);
    EXPECT_FALSE(morvellan_server::harness::tools::computer_use_switch::computer_use_enabled());
    // The connection is out of the failed transaction: the next change goes through.
    EXPECT_TRUE(store().update_thread("a", [](types::Thread& t) { t.title = "after"; }));
    EXPECT_EQ(sql("SELECT title FROM threads WHERE id = 'a';"), "after\n");
}

}  // namespace
}  // namespace morvellan_server::persistence::store
