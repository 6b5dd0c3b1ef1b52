#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "provider/probe/configured_paths.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence::store {
namespace {

namespace changes = persistence::store::settings_changes;

class StoreUpdateSettings : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        ASSERT_TRUE(store().update_settings(changes::add_project({"p1", "One", "/src/one"}, true)));
        ASSERT_TRUE(store().update_settings(changes::add_project({"p2", "Two", "/src/two"}, false)));
    }
    std::string projects() { return sql("SELECT id, name, path, position FROM projects ORDER BY position;"); }
};

TEST_F(StoreUpdateSettings, SavedAndSwappedAfterTheCommit) {
    EXPECT_EQ(projects(), "p1|One|/src/one|0\np2|Two|/src/two|1\n");
    EXPECT_EQ(store().read_settings().activeProjectId, "p1");
    store::Settings next = store().read_settings();
    next.onboarded = true;
    next.theme = morvellan_server::settings::Theme::Light;
    ASSERT_TRUE(store().update_settings(changes::replace_settings(next)));
    EXPECT_EQ(store().read_settings(), next);
    EXPECT_EQ(sql("SELECT json_extract(json, '$.onboarded'), json_extract(json, '$.theme') FROM settings;"),
              "1|light\n");
    open();
    EXPECT_EQ(store().read_settings(), next);
}

TEST_F(StoreUpdateSettings, SamePathTwiceFailsAndKeepsTheOldSettings) {
    const auto before = store().read_settings();
    const auto s = store().update_settings([](store::Settings& s) {
        s.projects.push_back({"p3", "Three", "/src/one"});
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("Database error: UNIQUE constraint failed: projects.path")) << s.error();
    EXPECT_EQ(store().read_settings(), before);
    EXPECT_EQ(projects(), "p1|One|/src/one|0\np2|Two|/src/two|1\n");
}

TEST_F(StoreUpdateSettings, AddProject) {
    auto known = store().update_settings(changes::add_project({"p9", "Nine", "/src/two"}, true));
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (types::Project{"p2", "Two", "/src/two"}));
    EXPECT_EQ(store().read_settings().projects.size(), 2u);
    EXPECT_EQ(store().read_settings().activeProjectId, "p2");
    auto added = store().update_settings(changes::add_project({"p3", "Three", "/src/three"}, false));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->id, "p3");
    EXPECT_EQ(store().read_settings().activeProjectId, "p2");
    EXPECT_EQ(projects(), "p1|One|/src/one|0\np2|Two|/src/two|1\np3|Three|/src/three|2\n");
}

TEST_F(StoreUpdateSettings, RelocateAndRenameProject) {
    auto same = store().update_settings(changes::relocate_project("p1", "/src/one"));
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    auto moved = store().update_settings(changes::relocate_project("p1", "/src/uno"));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    auto taken = store().update_settings(changes::relocate_project("p1", "/src/two"));
    EXPECT_EQ(taken.error(), "/src/two is already the folder of Two");
    EXPECT_EQ(store().update_settings(changes::relocate_project("p7", "/x")).error(), "unknown project p7");
    EXPECT_TRUE(store().update_settings(changes::rename_project("p2", "Deux")));
    EXPECT_EQ(store().update_settings(changes::rename_project("p7", "x")).error(), "unknown project p7");
    EXPECT_EQ(projects(), "p1|One|/src/uno|0\np2|Deux|/src/two|1\n");
}

TEST_F(StoreUpdateSettings, RemoveProjectPassesTheActiveOneOn) {
    ASSERT_TRUE(store().update_settings(changes::add_project({"p3", "Three", "/src/three"}, false)));
    ASSERT_TRUE(store().update_settings(changes::remove_project("p2")));  // not the active one
    EXPECT_EQ(store().read_settings().activeProjectId, "p1");
    ASSERT_TRUE(store().update_settings(changes::remove_project("p1")));
    EXPECT_EQ(store().read_settings().activeProjectId, "p3");
    ASSERT_TRUE(store().update_settings(changes::remove_project("nobody")));
    EXPECT_EQ(store().read_settings().projects.size(), 1u);
    ASSERT_TRUE(store().update_settings(changes::remove_project("p3")));
    EXPECT_EQ(store().read_settings().activeProjectId, std::nullopt);
    EXPECT_EQ(projects(), "");
}

// Savers on several threads at once: the copies kept outside the store end as the store's last
// committed record, since each record is handed on under the store lock in commit order.
TEST_F(StoreUpdateSettings, SaversAtOnceLeaveEveryKeptCopyAsTheStoreHasIt) {
    constexpr int kSavers = 4, kSaves = 30;
    std::vector<std::thread> savers;
    for (int w = 0; w < kSavers; ++w) {
        savers.emplace_back([this, w] {
            for (int i = 0; i < kSaves; ++i) {
                const auto saved = store().update_settings([&](store::Settings& s) {
                    s.agentPaths[types::AgentKind::Claude] = "/saver" + std::to_string(w) + "/" + std::to_string(i);
                    s.computerUse = (w + i) % 2 == 0;
                });
                MV_EXPECT_OK(saved);
            }
        });
    }
    for (auto& saver : savers) saver.join();
    const auto last = store().read_settings();
    EXPECT_EQ(morvellan_server::provider::probe::configured_path(types::AgentKind::Claude),
              last.agentPaths.at(types::AgentKind::Claude));
    EXPECT_EQ(morvellan_server::harness::tools::computer_use_switch::computer_use_enabled(), last.computerUse);
    morvellan_server::provider::probe::set_configured_paths({});
    morvellan_server::harness::tools::computer_use_switch::set_computer_use_enabled(false);
}

}  // namespace
}  // namespace morvellan_server::persistence::store
