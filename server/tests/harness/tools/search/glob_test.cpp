#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness/tools/search.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/fs/walk.h"
#include "system/helpers.h"

namespace morvellan_server::harness::tools::search {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::write_file;

class SearchToolsGlob : public ::testing::Test {
protected:
    stdfs::path root = morvellan_test::test_dir() / "project";
    void SetUp() override { stdfs::create_directories(root / ".git"); }
    // Sets the file's modification time, seconds before a fixed moment.
    void age(const stdfs::path& file, int seconds) {
        const timespec times[2] = {{1'700'000'000 - seconds, 0}, {1'700'000'000 - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    void file(const std::string& path, int seconds_old) {
        write_file(root / path, "x");
        age(root / path, seconds_old);
    }
};

TEST_F(SearchToolsGlob, BarePatternsMatchAtAnyDepthAndSlashesKeepToFolders) {
    file("a.ts", 10);
    file("src/b.ts", 20);
    file("src/deep/c.ts", 30);
    file("src/d.js", 5);
    EXPECT_EQ(glob("*.ts", root, root).value(), "a.ts\nsrc/b.ts\nsrc/deep/c.ts");
    EXPECT_EQ(glob("src/*.ts", root, root).value(), "src/b.ts");
    EXPECT_EQ(glob("src/**/*.ts", root, root).value(), "src/b.ts\nsrc/deep/c.ts");
    // Paths are matched below the base folder and shown below the project root.
    EXPECT_EQ(glob("deep/*.ts", root / "src", root).value(), "src/deep/c.ts");
    EXPECT_EQ(glob("*.ts", root / "src", root).value(), "src/b.ts\nsrc/deep/c.ts");
    EXPECT_EQ(glob("*.rs", root, root).value(), "No files found");
    EXPECT_EQ(glob("*.ts", root / "missing", root).value(), "No files found");
}

TEST_F(SearchToolsGlob, NewestFirstAndEqualTimesKeepWalkOrder) {
    file("hour", 3600);
    file("minute", 60);
    for (const char* name : {"same/e", "same/c", "same/d", "same/a", "same/b"}) file(name, 600);
    std::vector<std::string> walk_order;
    for (const auto& entry : stdfs::directory_iterator(root / "same"))
        walk_order.push_back("same/" + entry.path().filename().string());
    std::string expected = "minute";
    for (const auto& name : walk_order) expected += "\n" + name;
    expected += "\nhour";
    EXPECT_EQ(glob("*", root, root).value(), expected);
}

TEST_F(SearchToolsGlob, SkipsGitAndIgnoredFilesButNotDotFiles) {
    file(".git/config", 1);
    file(".github/workflows/ci.yml", 2);
    file(".gitignore", 3);
    write_file(root / ".gitignore", "build/\n*.log\n");
    file("build/out.yml", 4);
    file("x.log", 5);
    file("keep.yml", 6);
    EXPECT_EQ(glob("*.yml", root, root).value(), ".github/workflows/ci.yml\nkeep.yml");
    EXPECT_EQ(glob("**/config", root, root).value(), "No files found");
}

TEST_F(SearchToolsGlob, TwoHundredPathsAndTheCount) {
    for (int i = 0; i < 201; ++i) file("many/f" + std::to_string(i) + ".txt", 1000 - i);
    const std::string out = glob("*.txt", root, root).value();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200);
    EXPECT_TRUE(out.starts_with("many/f200.txt\nmany/f199.txt\n"));
    EXPECT_TRUE(out.ends_with("\nmany/f1.txt\n(201 files in all; narrow the pattern)")) << out.substr(out.size() - 60);
    file("many/f201.txt", 0);
    stdfs::remove(root / "many/f0.txt");
    const std::string exact = glob("many/f?.txt", root, root).value();
    EXPECT_EQ(exact,
              "many/f9.txt\nmany/f8.txt\nmany/f7.txt\nmany/f6.txt\nmany/f5.txt\nmany/f4.txt\nmany/f3.txt\nmany/"
              "f2.txt\nmany/f1.txt");
}

TEST_F(SearchToolsGlob, TheCutAtTwoHundredKeepsWalkOrderAmongEqualTimes) {
    for (int i = 0; i < 300; ++i) file("tie/f" + std::to_string(i) + ".txt", i % 2 ? 200 : 100);
    std::vector<std::string> newer, older;
    for (const auto& entry : stdfs::directory_iterator(root / "tie")) {
        const std::string name = entry.path().filename().string();
        (std::stoi(name.substr(1)) % 2 ? older : newer).push_back("tie/" + name);
    }
    std::string expected;
    for (const auto& name : newer) expected += name + "\n";
    for (std::size_t i = 0; i < 50; ++i) expected += older[i] + "\n";
    expected += "(300 files in all; narrow the pattern)";
    EXPECT_EQ(glob("*.txt", root, root).value(), expected);
}

TEST_F(SearchToolsGlob, ThousandsOfFilesOverNestedFoldersKeepTheirOwnTimes) {
    // Folders with matches around one without (a descriptor's number comes back for another
    // folder), one large folder, and times with many ties.
    int n = 0;
    const auto age_of = [](int i) { return (i * 7919) % 400; };
    for (int f = 0; f < 30; ++f) {
        const std::string top = "d" + std::to_string(f) + "/";
        for (int k = 0; k < 12; ++k, ++n) file(top + "a" + std::to_string(k) + ".txt", age_of(n));
        file(top + "sub/skip.md", 1);
        for (int k = 0; k < 12; ++k, ++n) file(top + "sub/deeper/b" + std::to_string(k) + ".txt", age_of(n));
        for (int k = 0; k < 12; ++k, ++n) file(top + "z" + std::to_string(k) + ".txt", age_of(n));
    }
    for (int k = 0; k < 1100; ++k, ++n) file("big/c" + std::to_string(k) + ".txt", age_of(n));
    std::vector<std::pair<int, std::string>> expected;
    system::fs::walk_files(root, [&](const system::fs::WalkedFile& walked) {
        if (walked.name.ends_with(".txt")) {
            struct stat info {};
            EXPECT_EQ(::fstatat(walked.folder_fd, walked.name.data(), &info, AT_SYMLINK_NOFOLLOW), 0);
            expected.emplace_back(int(1'700'000'000 - info.st_mtim.tv_sec), std::string(walked.path));
        }
        return true;
    });
    ASSERT_EQ(expected.size(), std::size_t(n));
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string want;
    for (std::size_t i = 0; i < 200; ++i) want += expected[i].second + "\n";
    want += "(" + std::to_string(n) + " files in all; narrow the pattern)";
    EXPECT_EQ(glob("*.txt", root, root).value(), want);
}

TEST_F(SearchToolsGlob, FaultsAndHostileNames) {
    EXPECT_EQ(glob("src/[ab", root, root).error(),
              "Invalid glob pattern \"src/[ab\": unclosed character class (a \"[\" without its \"]\")");
    EXPECT_EQ(glob("{a,b", root, root).error(),
              "Invalid glob pattern \"{a,b\": unclosed alternatives (a \"{\" without its \"}\")");
    // A name that is not UTF-8 is matched and shown with U+FFFD.
    file("caf\xE9.txt", 1);
    EXPECT_EQ(glob("caf?.txt", root, root).value(), "caf\xEF\xBF\xBD.txt");
    // A path of 10,000 characters (deeper than PATH_MAX) against a pattern that backtracks
    // elsewhere; made and removed level by level.
    const stdfs::path deep = root / "deep";
    stdfs::create_directories(deep);
    const std::string name(249, 'a');
    std::vector<int> levels{::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(::mkdirat(levels.back(), name.c_str(), 0755), 0);
        levels.push_back(::openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ::close(::openat(levels.back(), "a", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    EXPECT_EQ(glob("a*a*a*a*a*a*b", deep, root).value(), "No files found");
    const std::string found = glob("a*a*a*a*a*a*a", deep, root).value();
    EXPECT_EQ(found.size(), std::string("deep/").size() + 40 * 250 + 1);
    ::unlinkat(levels.back(), "a", 0);
    for (std::size_t i = levels.size() - 1; i > 0; --i) {
        ::close(levels[i]);
        ::unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(levels[0]);
}

}  // namespace
}  // namespace morvellan_server::harness::tools::search
