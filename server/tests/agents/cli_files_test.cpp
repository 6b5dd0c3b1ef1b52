#include "agents/cli_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;

TEST(CliAgentFiles, KeyFolderNames) {
    // Reference values: Python's str hash (SipHash-1-3) with PYTHONHASHSEED=0, over the key and "\xff".
    EXPECT_EQ(key_folder_name(""), "30406ea523c53def");
    EXPECT_EQ(key_folder_name("abcdefg"), "2295ef44bd078ae9");
    EXPECT_EQ(key_folder_name("/home/u/project"), "af8fdda13c15b45d");
}

TEST(CliAgentFiles, WritesOnceAndReplacesWhole) {
    const fs::path launch = morvellan_test::test_dir() / "launch" / "claude";
    MV_ASSERT_OK_AND_ASSIGN(const fs::path path,
                            write_cli_agent_file_in(launch, "/home/u/project", "agents.json", "{}"));
    EXPECT_EQ(path, launch / "agents" / "af8fdda13c15b45d" / "agents.json");
    EXPECT_EQ(morvellan_test::read_file(path), "{}");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    MV_ASSERT_OK_AND_ASSIGN(const fs::path again,
                            write_cli_agent_file_in(launch, "/home/u/project", "agents.json", "{}"));
    struct stat after {};
    ASSERT_EQ(::stat(again.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    MV_ASSERT_OK(write_cli_agent_file_in(launch, "/home/u/project", "agents.json", "{\"a\":1}"));
    EXPECT_EQ(morvellan_test::read_file(path), "{\"a\":1}");
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
}

TEST(CliAgentFiles, FileNamesAreOneComponent) {
    const fs::path launch = morvellan_test::test_dir() / "launch" / "claude";
    for (const std::string& name :
         std::vector<std::string>{"../agents.json", "a/b", "", ".", "..", std::string("a\0b", 3)}) {
        EXPECT_FALSE(write_cli_agent_file_in(launch, "/p", name, "x")) << name;
    }
    EXPECT_FALSE(fs::exists(launch));
}

TEST(CliAgentFiles, WritersAtOnceLeaveOneWholeFile) {
    const fs::path launch = morvellan_test::test_dir() / "launch" / "codex";
    const std::string a(200'000, 'a');
    const std::string b(200'000, 'b');
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < 8; ++i) {
            writers.emplace_back([&, i] {
                for (int k = 0; k < 5; ++k) (void)write_cli_agent_file_in(launch, "/p", "f.md", (i + k) % 2 ? a : b);
            });
        }
    }
    const fs::path folder = launch / "agents" / key_folder_name("/p");
    const std::string text = morvellan_test::read_file(folder / "f.md");
    EXPECT_TRUE(text == a || text == b);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace morvellan_server::agents
