#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "harness/tools/search.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::harness::tools::search {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::write_file;

class SearchToolsListDir : public ::testing::Test {
protected:
    stdfs::path root = morvellan_test::test_dir() / "project";
    void SetUp() override { stdfs::create_directories(root); }
};

TEST_F(SearchToolsListDir, SortsByBytesAndMarksFoldersOnly) {
    write_file(root / "dir/b", "b");
    write_file(root / "dir/C", "c");
    stdfs::create_directories(root / "dir/a");
    EXPECT_EQ(list_dir(root / "dir", root).value(), "dir:\nC\na/\nb");
    // Nothing is hidden or ignored; a link to a folder has no "/"; a Latin-1 name is shown with
    // U+FFFD.
    write_file(root / ".gitignore", "*\n");
    stdfs::create_directories(root / ".git");
    stdfs::create_directory_symlink("dir", root / "linked");
    write_file(root / "caf\xE9", "latin-1");
    EXPECT_EQ(list_dir(root, root).value(), ":\n.git/\n.gitignore\ncaf\xEF\xBF\xBD\ndir/\nlinked");
    // Outside the project the whole path is shown; an empty folder has its header alone.
    const stdfs::path outside = morvellan_test::test_dir() / "empty";
    stdfs::create_directories(outside);
    EXPECT_EQ(list_dir(outside, root).value(), outside.string() + ":\n");
    // A link to a folder as the path is listed.
    EXPECT_EQ(list_dir(root / "linked", root).value(), "linked:\nC\na/\nb");
}

TEST_F(SearchToolsListDir, KeepsFiveHundredEntries) {
    for (int i = 0; i < 500; ++i) write_file(root / "full" / ("f" + std::to_string(1000 + i)), "");
    const auto full = list_dir(root / "full", root).value();
    EXPECT_TRUE(full.ends_with("\nf1499")) << full.substr(full.size() - 40);
    write_file(root / "full/f2000", "");
    const auto over = list_dir(root / "full", root).value();
    EXPECT_TRUE(over.ends_with("\nf1499\n(501 entries in all)")) << over.substr(over.size() - 40);
    EXPECT_EQ(std::count(over.begin(), over.end(), '\n'), 501);
}

TEST_F(SearchToolsListDir, FailsWithTheSystemsTextAndThePath) {
    write_file(root / "file", "x");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(list_dir(root / "missing", root).error(),
              (root / "missing").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(list_dir(root / "file", root).error(), (root / "file").string() + ": Not a directory (os error 20)");
    // Refused at once, never opened for reading.
    EXPECT_EQ(list_dir(root / "fifo", root).error(), (root / "fifo").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace morvellan_server::harness::tools::search
