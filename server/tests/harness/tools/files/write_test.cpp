#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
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

// Files past the size edit_file holds in memory are refused before they are read; sparse files, so
// that the large ones cost no disk.
TEST_F(FileToolsWrite, EditRefusesAFileLargerThanItHoldsInMemory) {
    const stdfs::path path = root / "huge.log";
    const std::string too_large =
        "err " + path.string() +
        " is larger than the 64 MiB that edit_file edits; change it with a bash command instead";
    const struct {
        std::uint64_t size;
        std::string answer;
    } cases[] = {
        {kMaxEditBytes, "err old_string was not found in huge.log. Read the file again and match it exactly"},
        {kMaxEditBytes + 1, too_large},
        {std::uint64_t{1} << 36, too_large},
    };
    for (const auto& c : cases) {
        put(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0) << c.size;
        const auto answer = edit_file(path, "needle", "pin", false, root);
        EXPECT_EQ(answer ? *answer : "err " + answer.error(), c.answer) << c.size;
        EXPECT_EQ(stdfs::file_size(path), c.size);
    }
}

std::set<std::string> entries(const stdfs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A kill at any moment of an edit leaves the old or the new content, never a mix or a cut file,
// and the next write takes away the temporary it left, but no file of the user's.
TEST_F(FileToolsWrite, EditKilledAtRandomMomentsLeavesOldOrNewContent) {
    const stdfs::path path = root / "big.txt";
    put(root / "big.txt.backup.tmp", "the user's\n");
    put(root / "big.txt.morvellan.tmp", "the user's too\n");
    put(root / "elsewhere.txt", "linked\n");
    // A link in the form of a temporary: neither it nor what it points to is taken.
    stdfs::create_symlink("elsewhere.txt", root / "big.txt.morvellan.Ab12Cd.tmp");
    const std::set<std::string> beside = {"big.txt", "big.txt.backup.tmp", "big.txt.morvellan.tmp", "elsewhere.txt",
                                          "big.txt.morvellan.Ab12Cd.tmp"};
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
        MV_ASSERT_OK(write_file(path, now, root));
        ASSERT_EQ(entries(root), beside) << "round " << round;
    }
    EXPECT_EQ(contents(root / "elsewhere.txt"), "linked\n");
}

// Two writers of one file at once, as two chats of one project may be: neither takes the other's
// temporary, so every write succeeds.
TEST_F(FileToolsWrite, TwoWritersOfOneFileAtOnceBothSucceed) {
    const stdfs::path path = root / "shared.txt";
    const std::string texts[2] = {std::string(1 << 16, 'a'), std::string(1 << 16, 'b')};
    constexpr int kWrites = 400;
    int failures[2] = {0, 0};
    std::string first_failure[2];
    {
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([&, w] {
                for (int n = 0; n < kWrites; ++n) {
                    auto wrote = write_file(path, texts[w], root);
                    if (!wrote && failures[w]++ == 0) first_failure[w] = wrote.error();
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
    }
    EXPECT_EQ(failures[0], 0) << first_failure[0];
    EXPECT_EQ(failures[1], 0) << first_failure[1];
    EXPECT_EQ(entries(root), std::set<std::string>{"shared.txt"});
    const std::string last = contents(path);
    EXPECT_TRUE(last == texts[0] || last == texts[1]);
}

}  // namespace
}  // namespace morvellan_server::harness::tools::files
