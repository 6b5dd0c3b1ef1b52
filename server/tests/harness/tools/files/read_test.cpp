#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/tools/files.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/lines.h"

namespace morvellan_server::harness::tools::files {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::write_file;

struct ReadCase {
    const char* name;
    std::string bytes;
    std::uint64_t offset;
    std::uint64_t limit;
    std::string shown;
};

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(FileToolsRead, NumbersLinesByTheLineAndDecodingRules) {
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<ReadCase> cases = {
        {"empty", "", 1, 2000, "(empty file)"},
        {"one line feed", "\n", 1, 2000, "     1\t\n"},
        {"middle line", "a\nb\nc\n", 2, 1, "     2\tb\n\n(3 lines in all; read on with offset 3)"},
        {"past the end", "a\nb\nc\n", 5, 2000, ""},
        {"limit 0", "a\nb\nc\n", 2, 0, "\n(3 lines in all; read on with offset 2)"},
        {"offset 0 is 1", "a\nb", 0, 2000, "     1\ta\n     2\tb\n"},
        {"crlf", "a\r\nb\r\n", 1, 2000, "     1\ta\n     2\tb\n"},
        {"lone cr stays", "a\rb\nc\r", 1, 2000, "     1\ta\rb\n     2\tc\r\n"},
        {"cr cr lf", "a\r\r\n", 1, 2000, "     1\ta\r\n"},
        {"invalid utf-8",
         "a\xff\xfe"
         "b\n\xe2\x82\n",
         1, 2000, "     1\ta" + replacement + replacement + "b\n     2\t" + replacement + "\n"},
        {"byte-order mark stays", "\xEF\xBB\xBFx\n", 1, 2000, "     1\t\xEF\xBB\xBFx\n"},
        {"long line cut at 2000 characters", repeat("x", 5000) + "\ny", 1, 2000,
         "     1\t" + repeat("x", 2000) + "\n     2\ty\n"},
        {"multi-byte characters counted as characters", repeat("\xC3\xA9", 2500), 1, 2000,
         "     1\t" + repeat("\xC3\xA9", 2000) + "\n"},
        {"invalid runs count one character each", repeat("\xff", 2001) + "\n", 1, 2000,
         "     1\t" + repeat(replacement, 2000) + "\n"},
        {"a return at the cut stays cut", repeat("x", 2000) + "\r\n", 1, 2000, "     1\t" + repeat("x", 2000) + "\n"},
    };
    const stdfs::path dir = morvellan_test::test_dir();
    for (const ReadCase& c : cases) {
        const stdfs::path path = dir / "case.txt";
        write_file(path, c.bytes);
        MV_ASSERT_OK_AND_ASSIGN(std::string shown, read_file(path, c.offset, c.limit));
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

TEST(FileToolsRead, SharedLineRuleSplitsAsReadFileCounts) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\rb\r", {"a\rb\r"}},
        {"\r\n\r\n", {"", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        for (std::string_view line : system::Lines(c.text, system::CarriageReturn::BeforeFeed))
            lines.emplace_back(line);
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_EQ(count_lines(c.text), c.lines.size()) << c.text;
    }
    EXPECT_EQ(first_chars("\xC3\xA9\xF0\x9F\x98\x80x", 2), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(decode_text("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
}

TEST(FileToolsRead, StopsAtTheByteBudgetAndNamesWhereToReadOn) {
    const stdfs::path path = morvellan_test::test_dir() / "long.txt";
    write_file(path, repeat(std::string(30, 'x') + "\n", 10000));
    MV_ASSERT_OK_AND_ASSIGN(std::string shown, read_file(path));
    const std::string note = "\n(10000 lines in all; read on with offset 1051)";
    ASSERT_TRUE(shown.ends_with(note));
    EXPECT_EQ(shown.size() - note.size(), 39900u);
    EXPECT_TRUE(shown.starts_with("     1\t"));
    EXPECT_NE(shown.find("  1050\t"), std::string::npos);
    EXPECT_EQ(shown.find("  1051\t"), std::string::npos);

    // The budget counts bytes: lines of 2000 four-byte characters fit four times.
    const stdfs::path wide = morvellan_test::test_dir() / "wide.txt";
    write_file(wide, repeat(repeat("\xF0\x9F\x98\x80", 2000) + "\n", 6));
    MV_ASSERT_OK_AND_ASSIGN(std::string four, read_file(wide));
    EXPECT_TRUE(four.ends_with("\n\n(6 lines in all; read on with offset 5)"));
    EXPECT_EQ(std::count(four.begin(), four.end(), '\t'), 4);
}

TEST(FileToolsRead, LineNumbersOfSevenDigitsAreWrittenInFull) {
    const stdfs::path path = morvellan_test::test_dir() / "many.txt";
    write_file(path, repeat("x\n", 1'000'001));
    MV_ASSERT_OK_AND_ASSIGN(std::string shown, read_file(path, 999'999, 3));
    EXPECT_EQ(shown, "999999\tx\n1000000\tx\n1000001\tx\n");
}

TEST(FileToolsRead, ZeroByteInTheFirst8KiBMakesItBinary) {
    const stdfs::path dir = morvellan_test::test_dir();
    std::string last_in = std::string(8191, 'a') + '\0' + "b\n";
    std::string first_out = std::string(8192, 'a') + '\0' + "\n";
    write_file(dir / "in", last_in);
    write_file(dir / "out", first_out);
    write_file(dir / "utf16", std::string("\xFF\xFEh\0i\0", 6));
    EXPECT_EQ(read_file(dir / "in").error(), (dir / "in").string() + " is a binary file");
    EXPECT_EQ(read_file(dir / "utf16").error(), (dir / "utf16").string() + " is a binary file");
    MV_ASSERT_OK_AND_ASSIGN(std::string shown, read_file(dir / "out"));
    EXPECT_EQ(shown, "     1\t" + std::string(2000, 'a') + "\n");
}

TEST(FileToolsRead, CharactersAcrossReadBuffersStayWhole) {
    // Pieces are read at 8 KiB and then 256 KiB: put a four-byte character across both seams.
    const std::string smile = "\xF0\x9F\x98\x80";
    std::string bytes = std::string(8189, 'a') + "\n" + smile + "\n";  // the character spans 8190..8193
    const std::size_t second_seam = 8192 + 256 * 1024;
    bytes += std::string(second_seam - bytes.size() - 3, 'b') + "\n" + smile + "\n";
    const stdfs::path path = morvellan_test::test_dir() / "seams.txt";
    write_file(path, bytes);
    MV_ASSERT_OK_AND_ASSIGN(std::string second, read_file(path, 2, 1));
    EXPECT_EQ(second, "     2\t" + smile + "\n\n(4 lines in all; read on with offset 3)");
    MV_ASSERT_OK_AND_ASSIGN(std::string fourth, read_file(path, 4, 1));
    EXPECT_EQ(fourth, "     4\t" + smile + "\n");
}

TEST(FileToolsRead, WhatIsNotARegularFileIsATextForTheModel) {
    const stdfs::path dir = morvellan_test::test_dir();
    stdfs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink(dir / "folder", dir / "to-folder");
    EXPECT_EQ(read_file(dir / "folder").error(), (dir / "folder").string() + " is a directory; use list_dir");
    EXPECT_EQ(read_file(dir / "to-folder").error(), (dir / "to-folder").string() + " is a directory; use list_dir");
    // A FIFO without a writer would block the turn, /dev/zero would never end.
    EXPECT_EQ(read_file(dir / "fifo").error(), (dir / "fifo").string() + " is not a regular file");
    EXPECT_EQ(read_file("/dev/zero").error(), "/dev/zero is not a regular file");
    EXPECT_EQ(read_file(dir / "missing").error(),
              (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// The peak memory of the process grows by less than this while a huge line is read.
constexpr long kBoundKiB = 64 * 1024;

TEST(FileToolsRead, AHugeSparseLineIsReadOnceInPiecesWithBoundedMemory) {
    const stdfs::path path = morvellan_test::test_dir() / "huge.txt";
    write_file(path, "first\nsecond\n" + std::string(8192 - 13, 'z'));  // text fills the first 8 KiB
    // A hole of 3 GB after the text: one line of zero bytes, past the binary probe.
    ASSERT_EQ(::truncate(path.c_str(), 3LL * 1024 * 1024 * 1024), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto shown = read_file(path, 2, 5);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const std::string expected = "     2\tsecond\n     3\t" + std::string(2000, 'z') + "\n";
        const long grown = after.ru_maxrss - before.ru_maxrss;
        const char verdict = !shown ? 'e' : *shown != expected ? 'w' : grown >= kBoundKiB ? 'm' : 'k';
        (void)!::write(report[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char verdict = 0;
    ASSERT_EQ(::read(report[0], &verdict, 1), 1);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    stdfs::remove(path);
    // e: failed, w: wrong text, m: memory grew past the bound.
    EXPECT_EQ(verdict, 'k');
}

}  // namespace
}  // namespace morvellan_server::harness::tools::files
