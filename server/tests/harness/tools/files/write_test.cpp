#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness/tools/files.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::harness::tools::files {
namespace {

namespace stdfs = std::filesystem;
// The test's own reads and writes, beside the tools of the same names.
void put(const stdfs::path& path, const std::string& text) { morvellan_test::write_file(path, text); }
std::string contents(const stdfs::path& path) { return morvellan_test::read_file(path); }

class FileToolsWrite : public ::testing::Test {
protected:
    stdfs::path root = morvellan_test::test_dir() / "project";
    void SetUp() override { stdfs::create_directories(root); }
};

mode_t mode_of(const stdfs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST_F(FileToolsWrite, CreatesFoldersThenWritesAndCountsLines) {
    const stdfs::path path = root / "a" / "b" / "c.txt";
    MV_ASSERT_OK_AND_ASSIGN(std::string created, write_file(path, "x", root));
    EXPECT_EQ(created, "Created a/b/c.txt (1 lines)");
    MV_ASSERT_OK_AND_ASSIGN(std::string wrote, write_file(path, "x\n", root));
    EXPECT_EQ(wrote, "Wrote a/b/c.txt (1 lines)");
    EXPECT_EQ(contents(path), "x\n");
    MV_ASSERT_OK_AND_ASSIGN(std::string emptied, write_file(path, "", root));
    EXPECT_EQ(emptied, "Wrote a/b/c.txt (0 lines)");
    // Bytes as given: line endings are not changed.
    MV_ASSERT_OK_AND_ASSIGN(std::string crlf, write_file(path, "1\r\n2\r\n3", root));
    EXPECT_EQ(crlf, "Wrote a/b/c.txt (3 lines)");
    EXPECT_EQ(contents(path), "1\r\n2\r\n3");
    // Outside the root the whole path is shown.
    const stdfs::path outside = morvellan_test::test_dir() / "elsewhere.txt";
    MV_ASSERT_OK_AND_ASSIGN(std::string far, write_file(outside, "z", root));
    EXPECT_EQ(far, "Created " + outside.string() + " (1 lines)");
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root / "a" / "b"), stdfs::directory_iterator()), 1);
}

TEST_F(FileToolsWrite, KeepsTheModeAndWritesThroughLinksToTheirTarget) {
    const stdfs::path script = root / "run.sh";
    put(script, "old\n");
    ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
    MV_ASSERT_OK(write_file(script, "new\n", root));
    EXPECT_EQ(mode_of(script), 0750u);
    MV_ASSERT_OK(edit_file(script, "new", "newer", false, root));
    EXPECT_EQ(mode_of(script), 0750u);
    EXPECT_EQ(contents(script), "newer\n");

    // A link inside the project: the target changes, the link stays a link.
    put(root / "real.txt", "target\n");
    stdfs::create_symlink("real.txt", root / "link.txt");
    MV_ASSERT_OK_AND_ASSIGN(std::string through, write_file(root / "link.txt", "via link\n", root));
    EXPECT_EQ(through, "Wrote link.txt (1 lines)");
    EXPECT_TRUE(stdfs::is_symlink(root / "link.txt"));
    EXPECT_EQ(contents(root / "real.txt"), "via link\n");
    MV_ASSERT_OK(edit_file(root / "link.txt", "via", "by", false, root));
    EXPECT_TRUE(stdfs::is_symlink(root / "link.txt"));
    EXPECT_EQ(contents(root / "real.txt"), "by link\n");

    // A dangling link is written where it points.
    stdfs::create_symlink("made/later.txt", root / "dangling");
    stdfs::create_directories(root / "made");
    MV_ASSERT_OK_AND_ASSIGN(std::string dangling, write_file(root / "dangling", "new\n", root));
    EXPECT_EQ(dangling, "Created dangling (1 lines)");
    EXPECT_TRUE(stdfs::is_symlink(root / "dangling"));
    EXPECT_EQ(contents(root / "made" / "later.txt"), "new\n");
}

TEST_F(FileToolsWrite, RefusesWhatIsNotARegularFile) {
    stdfs::create_directories(root / "folder");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    put(root / "plain", "x");
    for (const stdfs::path& path : {root / "folder", root / "fifo", stdfs::path("/dev/null")}) {
        EXPECT_EQ(write_file(path, "y", root).error(), path.string() + " is not a regular file");
    }
    EXPECT_EQ(edit_file(root / "fifo", "a", "b", false, root).error(),
              (root / "fifo").string() + " is not a regular file");
    EXPECT_EQ(edit_file("/dev/zero", "a", "b", false, root).error(), "/dev/zero is not a regular file");
    // A parent that is a file cannot be created: the text names that folder, nothing is written.
    const auto below_file = write_file(root / "plain" / "x.txt", "y", root);
    ASSERT_FALSE(below_file);
    EXPECT_TRUE(below_file.error().starts_with((root / "plain").string() + ": ")) << below_file.error();
    EXPECT_EQ(contents(root / "plain"), "x");
}

struct EditCase {
    const char* name;
    std::string before;
    std::string old_string;
    std::string new_string;
    bool replace_all;
    std::string answer;  // the success text, or "err <failure>"
    std::string after;
};

TEST_F(FileToolsWrite, EditsByTheRulesOfOccurrence) {
    const stdfs::path path = root / "src" / "f.txt";
    const std::vector<EditCase> cases = {
        {"one place", "alpha beta\n", "beta", "gamma", false, "Edited src/f.txt", "alpha gamma\n"},
        {"crlf file, lf old", "a\r\nb\r\nc\r\n", "a\nb", "x\ny", false, "Edited src/f.txt", "x\r\ny\r\nc\r\n"},
        {"crlf file holding old as given", "a\nb\r\n", "a\nb", "x\ny", false, "Edited src/f.txt", "x\ny\r\n"},
        {"four of two equal", "aaaa", "aa", "b", true, "Edited src/f.txt (2 places)", "bb"},
        {"three of two equal", "aaa", "aa", "b", false, "Edited src/f.txt", "ba"},
        {"not unique", "x x x", "x", "y", false,
         "err old_string appears 3 times in src/f.txt; add surrounding lines to make it unique, or set replace_all",
         "x x x"},
        {"missing", "abc", "zzz", "y", false,
         "err old_string was not found in src/f.txt. Read the file again and match it exactly", "abc"},
        {"same", "abc", "b", "b", false, "err old_string and new_string are the same", "abc"},
        {"both empty", "abc", "", "", false, "err old_string and new_string are the same", "abc"},
        {"empty old, file not", "abc", "", "x", false,
         "err old_string is empty, but the file is not; give the text to replace", "abc"},
        {"empty old, empty file", "", "", "fresh\n", false, "Edited src/f.txt", "fresh\n"},
        {"replace_all on one", "one two", "two", "2", true, "Edited src/f.txt", "one 2"},
    };
    for (const EditCase& c : cases) {
        put(path, c.before);
        const auto answer = edit_file(path, c.old_string, c.new_string, c.replace_all, root);
        EXPECT_EQ(answer ? *answer : "err " + answer.error(), c.answer) << c.name;
        EXPECT_EQ(contents(path), c.after) << c.name;
    }
}

TEST_F(FileToolsWrite, EditFailsOnWhatItCannotReadAsText) {
    const stdfs::path bad = root / "latin1.txt";
    put(bad, "caf\xe9\n");
    const auto not_text = edit_file(bad, "caf", "tea", false, root);
    ASSERT_FALSE(not_text);
    EXPECT_TRUE(not_text.error().starts_with(bad.string() + ": ")) << not_text.error();
    EXPECT_EQ(contents(bad), "caf\xe9\n");
    // The tool never creates a file.
    EXPECT_EQ(edit_file(root / "none", "", "x", false, root).error(),
              (root / "none").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(root / "none"));
    stdfs::create_directories(root / "dir");
    EXPECT_EQ(edit_file(root / "dir", "a", "b", false, root).error(),
              (root / "dir").string() + ": Is a directory (os error 21)");
}

// A kill at any moment of an edit leaves the old or the new content, never a mix or a cut file.
TEST_F(FileToolsWrite, EditKilledAtRandomMomentsLeavesOldOrNewContent) {
    const stdfs::path path = root / "big.txt";
    std::string line(99, 'q');
    line += '\n';
    std::string old_text;
    old_text.reserve(20u << 20);
    while (old_text.size() < (10u << 20)) old_text += line;
    old_text += "MARK-OLD\n";
    while (old_text.size() < (20u << 20)) old_text += line;
    std::string new_text = old_text;
    new_text.replace(new_text.find("MARK-OLD"), 8, "MARK-NEW-LONGER");
    put(path, old_text);

    std::mt19937 random(20261227);
    std::uniform_int_distribution<int> delay_us(0, 400'000);
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(started[0]);
            (void)!::write(started[1], "s", 1);
            for (;;) {
                (void)edit_file(path, "MARK-OLD", "MARK-NEW-LONGER", false, root);
                (void)edit_file(path, "MARK-NEW-LONGER", "MARK-OLD", false, root);
            }
        }
        ::close(started[1]);
        char byte = 0;
        ASSERT_EQ(::read(started[0], &byte, 1), 1);
        ::close(started[0]);
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string now = contents(path);
        ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
        // A cut write leaves at most its temporary beside the file; those go at once (20 MB each).
        for (const auto& entry : stdfs::directory_iterator(root)) {
            if (entry.path() == path) continue;
            EXPECT_TRUE(entry.path().filename().string().starts_with("big.txt.")) << entry.path();
            stdfs::remove(entry.path());
        }
    }
}

}  // namespace
}  // namespace morvellan_server::harness::tools::files
