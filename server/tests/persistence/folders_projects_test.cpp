#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "persistence/db_fixture.h"
#include "persistence/settings/projects.h"
#include "persistence/threads/folders.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence {
namespace {

namespace psettings = persistence::settings;
using types::Folder;
using types::Project;

class FolderRows : public morvellan_test::MigratedDb {};
class ProjectRows : public morvellan_test::MigratedDb {};

TEST_F(FolderRows, EmptyDatabaseGivesNoFolders) {
    auto folders = threads::load_folders(db());
    MV_ASSERT_OK(folders);
    EXPECT_TRUE(folders->empty());
}

// Ordered by position alone, so the folders of two projects interleave.
TEST_F(FolderRows, AllProjectsInPositionOrder) {
    sql("INSERT INTO folders VALUES ('f1', 'p1', 'One', 1), ('g0', 'p2', 'Zero', 0), ('f0', 'p1', 'Nought', "
        "0), "
        "('g1', 'p2', 'Uno', 1), ('f2', 'p1', 'Two', 2);");
    auto folders = threads::load_folders(db());
    MV_ASSERT_OK(folders);
    ASSERT_EQ(folders->size(), 5u);
    std::vector<std::string> p1, p2;
    for (const Folder& f : *folders) (f.projectId == "p1" ? p1 : p2).push_back(f.id);
    EXPECT_EQ(p1, (std::vector<std::string>{"f0", "f1", "f2"}));
    EXPECT_EQ(p2, (std::vector<std::string>{"g0", "g1"}));
    EXPECT_EQ(folders->back(), (Folder{"f2", "p1", "Two"}));
}

TEST_F(FolderRows, OneUnreadableRowFailsTheLoad) {
    sql("INSERT INTO folders VALUES ('f0', 'p1', 'A', 0), ('f1', 'p1', X'41', 1);");
    auto folders = threads::load_folders(db());
    ASSERT_FALSE(folders);
    EXPECT_EQ(folders.error(), "invalid column type Blob at index 2 (name)");
}

TEST_F(ProjectRows, SavedInListOrderAndLoadedBack) {
    const std::vector<Project> projects = {{"c", "Gamma", "/src/c"}, {"a", "Alpha", "/src/a"}, {"b", "Beta", "/b"}};
    ASSERT_TRUE(in_transaction([&](sqlite::Transaction& tx) { return psettings::save_projects(tx, projects); }));
    EXPECT_EQ(sql("SELECT id, position FROM projects ORDER BY position;"), "c|0\na|1\nb|2\n");
    auto loaded = psettings::load_projects(db());
    MV_ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, projects);

    // Every save rewrites the whole table.
    ASSERT_TRUE(in_transaction([&](sqlite::Transaction& tx) { return psettings::save_projects(tx, {projects[2]}); }));
    EXPECT_EQ(sql("SELECT id, name, path, position FROM projects;"), "b|Beta|/b|0\n");
}

TEST_F(ProjectRows, RepeatedPathOrIdFailsAndRollsBack) {
    MV_ASSERT_OK(in_transaction([&](sqlite::Transaction& tx) {
        return psettings::save_projects(tx, {{"a", "A", "/a"}});
    }));
    for (const auto& list : {std::vector<Project>{{"x", "X", "/same"}, {"y", "Y", "/same"}},
                             std::vector<Project>{{"x", "X", "/x"}, {"x", "Y", "/y"}}}) {
        auto s = in_transaction([&](sqlite::Transaction& tx) { return psettings::save_projects(tx, list); });
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().starts_with("UNIQUE constraint failed: projects.")) << s.error();
        EXPECT_EQ(sql("SELECT id, name, path, position FROM projects;"), "a|A|/a|0\n");
    }
}

TEST_F(ProjectRows, UnreadableRowFailsTheLoad) {
    sql("INSERT INTO projects VALUES ('a', 'A', '/a', 0), ('b', X'42', '/b', 1);");
    auto loaded = psettings::load_projects(db());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "invalid column type Blob at index 1 (name)");
}

}  // namespace
}  // namespace morvellan_server::persistence
