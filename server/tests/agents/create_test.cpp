#include "agents/create.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_file.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class CustomAgentsCreate : public ::testing::Test {
protected:
    const fs::path folder = morvellan_test::test_dir() / "config" / "agents";
    AgentRegistry registry{folder};
    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(CustomAgentsCreate, WritesTheTemplate) {
    MV_ASSERT_OK(create_agent_file(registry, "reviewer"));
    EXPECT_EQ(
        morvellan_test::read_file(folder / "reviewer.md"),
        "---\nname: reviewer\ndescription:\nmode: subagent\nmodel:\n---\n\nInstructions for the reviewer agent.\n");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"reviewer.md"});
    const auto agent = parse_agent_file(fs::directory_entry(folder / "reviewer.md"));
    ASSERT_TRUE(agent);
    EXPECT_EQ(*agent, (CustomAgent{.name = "reviewer",
                                   .path = (folder / "reviewer.md").string(),
                                   .instructions = "\nInstructions for the reviewer agent.\n"}));
    EXPECT_EQ(fs::status(folder / "reviewer.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CustomAgentsCreate, NeverTouchesWhatHoldsTheName) {
    MV_ASSERT_OK(create_agent_file(registry, "reviewer"));
    morvellan_test::write_file(folder / "reviewer.md", "my own edits");
    const auto again = create_agent_file(registry, "reviewer");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "There is already an agent named reviewer");
    EXPECT_EQ(morvellan_test::read_file(folder / "reviewer.md"), "my own edits");
    // A link in the name's place, even one that leads nowhere, is left as it is.
    fs::create_symlink(folder / "gone.md", folder / "linked.md");
    const auto linked = create_agent_file(registry, "linked");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "There is already an agent named linked");
    EXPECT_FALSE(fs::exists(folder / "gone.md"));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"linked.md", "reviewer.md"}));
}

TEST_F(CustomAgentsCreate, BadNamesWriteNothing) {
    for (const std::string name : {"", "2fast", "x-", "a b", "../escape", "a/b", "my--agent", "r\xC3\xA9sum\xC3\xA9"}) {
        const auto made = create_agent_file(registry, name);
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error(), "Use letters and digits joined by - or _, starting with a letter") << name;
    }
    EXPECT_TRUE(entries(folder).empty());
    EXPECT_EQ(entries(folder.parent_path()), std::vector<std::string>{"agents"});
}

// Mode bits cannot stop root, so the folder is made unusable by being a plain file, or missing.
TEST_F(CustomAgentsCreate, AnUnusableFolderGivesTheSystemsText) {
    fs::remove(folder);
    const auto missing = create_agent_file(registry, "reviewer");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    morvellan_test::write_file(folder, "in the folder's place");
    const auto plain = create_agent_file(registry, "reviewer");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "Not a directory (os error 20)");
    EXPECT_EQ(entries(folder.parent_path()), std::vector<std::string>{"agents"});
    EXPECT_EQ(morvellan_test::read_file(folder), "in the folder's place");
}

TEST_F(CustomAgentsCreate, EightAtOnceMakeOneFile) {
    std::mutex lock;
    std::vector<std::string> errors;
    int made = 0;
    {
        std::vector<std::jthread> creators;
        for (int i = 0; i < 8; ++i) {
            creators.emplace_back([&] {
                const Status outcome = create_agent_file(registry, "reviewer");
                std::lock_guard guard(lock);
                if (outcome)
                    ++made;
                else
                    errors.push_back(outcome.error());
            });
        }
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(errors, std::vector<std::string>(7, "There is already an agent named reviewer"));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"reviewer.md"});
    EXPECT_EQ(morvellan_test::read_file(folder / "reviewer.md"), agent_template("reviewer"));
}

}  // namespace
}  // namespace morvellan_server::agents
