#include "skills/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "skills/tree.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

TEST(SkillsCopy, MirrorsAndLeavesUnchangedFilesAlone) {
    const fs::path source = test_dir() / "review";
    const fs::path target = test_dir() / "copy/review";
    write_file(source / "SKILL.md", "---\nname: review\n---\n");
    write_file(source / "scripts/run.sh", "#!/bin/sh\necho hi\n");
    write_file(source / "scripts/gone.txt", "soon gone");
    write_file(source / "deep/er/data", std::string(200000, 'd'));
    write_file(source / "bad\xffname", "bytes");
    ASSERT_EQ(::chmod((source / "scripts/run.sh").c_str(), 04755), 0);
    MV_ASSERT_OK(copy_dir(source, target));
    EXPECT_EQ(tree_of(target), tree_of(source, 0777));
    EXPECT_EQ(stat_of(target / "scripts/run.sh").st_mode & 07777, 0755u);

    const struct stat kept = stat_of(target / "SKILL.md");
    const struct stat data = stat_of(target / "deep/er/data");
    fs::remove(source / "scripts/gone.txt");
    write_file(source / "deep/er/data", std::string(200000, 'e'));
    write_file(target / "0c5e7a52-1b1d-4b8e-9a51-2f1f4f3a9d10.part", "left by a broken copy");
    write_file(target / "scripts/ab12.part", "left too");
    fs::create_directories(target / "stale/folder");
    MV_ASSERT_OK(copy_dir(source, target));
    EXPECT_EQ(tree_of(target), tree_of(source, 0777));
    const struct stat after = stat_of(target / "SKILL.md");
    EXPECT_EQ(after.st_ino, kept.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, kept.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
    EXPECT_NE(stat_of(target / "deep/er/data").st_ino, data.st_ino);

    // A file that became a folder, and the other way round.
    fs::remove_all(source / "deep");
    write_file(source / "deep", "now a file");
    fs::remove(source / "SKILL.md");
    write_file(source / "SKILL.md/inner", "now a folder");
    MV_ASSERT_OK(copy_dir(source, target));
    EXPECT_EQ(tree_of(target), tree_of(source, 0777));
}

TEST(SkillsCopy, FollowsOnlyLinksInsideTheSkillAndCopiesOnlyRegularFiles) {
    const fs::path source = test_dir() / "skill";
    const fs::path target = test_dir() / "copy/skill";
    write_file(source / "SKILL.md", "body");
    write_file(source / "docs/guide.md", "guide");
    ::chmod((source / "SKILL.md").c_str(), 0644);
    ::chmod((source / "docs/guide.md").c_str(), 0644);
    write_file(test_dir() / "secret.txt", "outside");
    fs::create_directory_symlink("/", source / "root");
    fs::create_directory_symlink(".", source / "loop");
    fs::create_directory_symlink("..", source / "docs/up");
    fs::create_directory_symlink("..", source / "parent");
    fs::create_symlink("/dev/zero", source / "zero");
    fs::create_symlink(test_dir() / "secret.txt", source / "secret");
    fs::create_symlink("nowhere", source / "dangling");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    fs::create_directory_symlink("docs", source / "docs-again");
    fs::create_symlink("docs/guide.md", source / "guide");
    write_file(target / "pipe", "copied before it became a FIFO");

    MV_ASSERT_OK(copy_dir(source, target));
    const std::map<std::string, std::string> expected = {
        {"SKILL.md", "file 644 body"},
        {"docs", "folder"},
        {"docs/guide.md", "file 644 guide"},
        {"docs-again", "folder"},
        {"docs-again/guide.md", "file 644 guide"},
        {"guide", "file 644 guide"},
    };
    EXPECT_EQ(tree_of(target), expected);

    // Through a linked skill folder the same holds.
    fs::create_directory_symlink(source, test_dir() / "linked");
    MV_ASSERT_OK(copy_dir(test_dir() / "linked", test_dir() / "copy/linked"));
    EXPECT_EQ(tree_of(test_dir() / "copy/linked"), expected);
}

TEST(SkillsCopy, Failures) {
    write_file(test_dir() / "file", "x");
    EXPECT_FALSE(copy_dir(test_dir() / "missing", test_dir() / "t1"));
    write_file(test_dir() / "src/a", "a");
    EXPECT_FALSE(copy_dir(test_dir() / "src", test_dir() / "file/below"));
}

TEST(SkillsCopy, RemovePath) {
    write_file(test_dir() / "tree/a/b", "x");
    write_file(test_dir() / "keep/file", "kept");
    fs::create_directory_symlink(test_dir() / "keep", test_dir() / "link");
    for (const char* name : {"tree", "link", "missing"}) MV_EXPECT_OK(remove_path(test_dir() / name)) << name;
    EXPECT_FALSE(fs::exists(test_dir() / "tree"));
    EXPECT_FALSE(fs::is_symlink(test_dir() / "link"));
    EXPECT_TRUE(fs::exists(test_dir() / "keep/file"));
}

}  // namespace
}  // namespace morvellan_server::skills
