#include "terminal/range/range.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::terminal::range {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;

TEST(Range, RunFolderNames) {
    EXPECT_EQ(run_folder_number("4242-anything"), 4242);
    EXPECT_EQ(run_folder_number("+7-x"), 7);
    EXPECT_EQ(run_folder_number("2147483647-x"), 2147483647L);
    for (const char* name : {"abc", "12", "-5-x", "2147483648-x", "+-x", "1a-x", "-x", ""}) {
        EXPECT_FALSE(run_folder_number(name)) << name;
    }
}

TEST(Range, SweepTakesRunFoldersOnly) {
    const fs::path cache = test_dir() / "cache";
    const fs::path shells = cache / "shells";
    morvellan_test::write_file(shells / "123-abc" / "inner" / "file", "x");
    fs::create_directories(shells / "+7-x");
    for (const char* kept : {"abc", "12", "-5-x", "2147483648-x"}) fs::create_directories(shells / kept);
    // A linked run folder goes as a link; what it points at stays whole.
    morvellan_test::write_file(test_dir() / "target" / "precious", "keep");
    fs::create_directory_symlink(test_dir() / "target", shells / "99-link");
    // Inside a run folder a link to outside goes, its target stays.
    fs::create_directory_symlink(test_dir() / "target", shells / "123-abc" / "out");
    // A live instance of our own executable keeps its folder.
    const fs::path live = shells / (std::to_string(::getpid()) + "-live");
    morvellan_test::write_file(live / "state", "x");

    sweep_stale_sessions(cache);

    EXPECT_FALSE(fs::exists(shells / "123-abc"));
    EXPECT_FALSE(fs::exists(shells / "+7-x"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shells / "99-link")));
    for (const char* kept : {"abc", "12", "-5-x", "2147483648-x"}) EXPECT_TRUE(fs::is_directory(shells / kept)) << kept;
    EXPECT_EQ(morvellan_test::read_file(test_dir() / "target" / "precious"), "keep");
    EXPECT_TRUE(fs::exists(live / "state"));
}

TEST(Range, AMissingFolderIsNoError) {
    sweep_stale_sessions(test_dir() / "nothing here");
    SUCCEED();
}

}  // namespace
}  // namespace morvellan_server::terminal::range
