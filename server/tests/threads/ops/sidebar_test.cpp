#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "persistence/store/store_fixture.h"
#include "support/result_assert.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "types/project.h"
#include "types/thread.h"

namespace morvellan_server::threads::ops {
namespace {

using morvellan_test::chat;

using Ops = morvellan_test::OpsTest;

TEST_F(Ops, FoldersAndCollapsedSections) {
    const types::Project p = project("p");
    EXPECT_EQ(create_folder(server(), "nope", "x").error(), "unknown project nope");
    EXPECT_EQ(create_folder(server(), p.id, " ").error(), "Name can't be empty");
    MV_ASSERT_OK_AND_ASSIGN(auto folder, create_folder(server(), p.id, "  Group "));
    EXPECT_EQ(folder.name, "Group");
    EXPECT_EQ(rename_folder(server(), "unknown", "").error(), "Name can't be empty");
    EXPECT_EQ(rename_folder(server(), "unknown", "x").error(), "unknown folder unknown");
    std::vector<types::Thread> chats;
    for (int i = 0; i < 3; ++i) {
        types::Thread t = chat("c" + std::to_string(i), 1000 + static_cast<std::uint64_t>(i));
        t.projectId = p.id;
        chats.push_back(t);
    }
    MV_ASSERT_OK(store().insert_threads(chats));
    MV_ASSERT_OK(reorder_threads(server(), {"c0", "c1", "c2"}, folder.id));
    MV_ASSERT_OK(remove_folder(server(), folder.id));
    std::vector<std::string> order;
    for (const auto& t : list_threads(server())) {
        order.push_back(t.id);
        EXPECT_FALSE(t.folderId);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c2", "c1", "c0"}));
    EXPECT_EQ(remove_folder(server(), folder.id).error(), "unknown folder " + folder.id);

    EXPECT_EQ(get_collapsed(server()), std::vector<std::string>{});
    MV_ASSERT_OK(store().set_app_state("collapsed_sections", "not json"));
    EXPECT_EQ(get_collapsed(server()), std::vector<std::string>{});
    MV_ASSERT_OK(store().set_app_state("collapsed_sections", "[1]"));
    EXPECT_EQ(get_collapsed(server()), std::vector<std::string>{});
    MV_ASSERT_OK(set_collapsed(server(), {"a", "b\"c"}));
    EXPECT_EQ(get_collapsed(server()), (std::vector<std::string>{"a", "b\"c"}));
}

}  // namespace
}  // namespace morvellan_server::threads::ops
