#include <gtest/gtest.h>

#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;

class FolderOperations : public morvellan_test::StoreTest {
protected:
    void SetUp() override { open(); }
    std::string positions() { return sql("SELECT id, project_id, position FROM folders ORDER BY position, id;"); }
};

TEST_F(FolderOperations, NewFolderComesAfterItsProjectsFolders) {
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    ASSERT_TRUE(store().create_folder({"f2", "p1", "Two"}));
    ASSERT_TRUE(store().create_folder({"g1", "p2", "Other"}));
    EXPECT_EQ(positions(), "f1|p1|0\ng1|p2|0\nf2|p1|1\n");
    ASSERT_TRUE(store().remove_folder("f2"));
    ASSERT_TRUE(store().create_folder({"f3", "p1", "Three"}));  // reuses the highest position
    EXPECT_EQ(positions(), "f1|p1|0\ng1|p2|0\nf3|p1|1\n");
    EXPECT_EQ(store().list_folders(),
              (std::vector<types::Folder>{{"f1", "p1", "One"}, {"g1", "p2", "Other"}, {"f3", "p1", "Three"}}));
}

TEST_F(FolderOperations, RefusedFolderIsDropped) {
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    const auto s = store().create_folder({"f1", "p1", "Again"});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("Database error: UNIQUE constraint failed")) << s.error();
    EXPECT_EQ(store().list_folders(), (std::vector<types::Folder>{{"f1", "p1", "One"}}));
}

TEST_F(FolderOperations, Rename) {
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    ASSERT_TRUE(store().rename_folder("f1", "Renamed"));
    ASSERT_TRUE(store().rename_folder("nobody", "x"));
    EXPECT_EQ(store().list_folders(), (std::vector<types::Folder>{{"f1", "p1", "Renamed"}}));
    EXPECT_EQ(sql("SELECT name FROM folders;"), "Renamed\n");
}

// The folder's chats return to the top level in creation order, newest first; others stay.
TEST_F(FolderOperations, RemoveSendsItsChatsToTheTopLevel) {
    auto a = chat("a", 1000), b = chat("b", 2000), c = chat("c", 3000);
    a.folderId = b.folderId = "f1";
    a.position = 0;
    b.position = 1;
    c.folderId = "f2";
    c.position = 7;
    ASSERT_TRUE(store().insert_threads({a, b, c}));
    ASSERT_TRUE(store().create_folder({"f1", "p1", "One"}));
    ASSERT_TRUE(store().create_folder({"f2", "p1", "Two"}));
    ASSERT_TRUE(store().remove_folder("f1"));
    const auto all = store().snapshot_threads();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].position, -1000);
    EXPECT_EQ(all[0].folderId, std::nullopt);
    EXPECT_EQ(all[1].position, -2000);
    EXPECT_EQ(all[2].position, 7);
    EXPECT_EQ(all[2].folderId, "f2");
    EXPECT_EQ(sql("SELECT id, position, quote(folder_id) FROM threads ORDER BY id; SELECT id FROM folders;"),
              "a|-1000|NULL\nb|-2000|NULL\nc|7|'f2'\nf2\n");
}

}  // namespace
}  // namespace morvellan_server::persistence::store
