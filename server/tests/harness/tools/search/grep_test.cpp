#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/search/internal/line_budget.h"
#include "harness/tools/search/internal/line_search.h"
#include "support/peak_memory.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/lines.h"
#include "utf8/space.h"

namespace morvellan_server::harness::tools::search {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::write_file;

class SearchToolsGrep : public ::testing::Test {
protected:
    stdfs::path root = morvellan_test::test_dir() / "project";
    void SetUp() override { stdfs::create_directories(root / ".git"); }
    std::string found(std::string_view pattern, const stdfs::path& path, std::optional<std::string> filter = {},
                      bool fold = false) {
        auto out = grep(pattern, path, filter, fold, root);
        return out ? *out : "failed: " + out.error();
    }
};

TEST_F(SearchToolsGrep, FindsLinesInWalkOrderOutsideIgnoredFolders) {
    write_file(root / ".gitignore", "build/\n");
    write_file(root / "build/out.txt", "needle in build\n");
    write_file(root / "src/a.txt", "hay\n  needle one\t\nhay\nneedle two");
    EXPECT_EQ(found("needle", root), "src/a.txt:2: needle one\nsrc/a.txt:4: needle two");
    EXPECT_EQ(found("nothing", root), "No matches");
    EXPECT_EQ(found("needle", root / "missing"), "No matches");
}

TEST_F(SearchToolsGrep, OneFileAndTheGlobFilter) {
    write_file(root / "src/a.rs", "fn main\n");
    write_file(root / "src/b.ts", "fn main\n");
    write_file(root / "c.rs", "fn main\n");
    EXPECT_EQ(found("main", root / "src/a.rs"), "src/a.rs:1: fn main");
    EXPECT_EQ(found("main", root / "src/a.rs", "*.ts"), "No matches");
    EXPECT_EQ(found("main", root / "src/a.rs", "*.rs"), "src/a.rs:1: fn main");
    // Every option off: "*" crosses folders.
    const std::string both = found("main", root, "*.rs");
    EXPECT_TRUE(both == "src/a.rs:1: fn main\nc.rs:1: fn main" || both == "c.rs:1: fn main\nsrc/a.rs:1: fn main")
        << both;
    EXPECT_EQ(found("main", root, "src/*"), found("main", root / "src"));
    // Outside the project the whole path is shown.
    const stdfs::path outside = morvellan_test::test_dir() / "outside.txt";
    write_file(outside, "fn main\n");
    EXPECT_EQ(found("main", outside), outside.string() + ":1: fn main");
}

TEST_F(SearchToolsGrep, CaseTrimAndCut) {
    write_file(root / "a.txt", "Hello\nhello\nHELLO\nhelo\n");
    EXPECT_EQ(found("hello", root / "a.txt", {}, true), "a.txt:1: Hello\na.txt:2: hello\na.txt:3: HELLO");
    EXPECT_EQ(found("hello", root / "a.txt"), "a.txt:2: hello");
    // 1000 characters of two bytes each: the first 300 characters are shown.
    std::string line;
    for (int i = 0; i < 1000; ++i) line += "\xC3\xA9";
    write_file(root / "long.txt", "\t  " + line + "  \n");
    std::string expected = "long.txt:1: ";
    for (int i = 0; i < 300; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(found("\xC3\xA9", root / "long.txt"), expected);
    // Bytes that are not UTF-8 become U+FFFD, and a file name too.
    write_file(root / "caf\xE9.txt", "caf\xE9 au lait\n");
    EXPECT_EQ(found("au lait", root / "caf\xE9.txt"), "caf\xEF\xBF\xBD.txt:1: caf\xEF\xBF\xBD au lait");
}

TEST_F(SearchToolsGrep, TwoHundredMatchesAndTheNoteAtTheNext) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "match " + std::to_string(i) + "\n";
    write_file(root / "a.txt", text);
    const std::string exact = found("match", root / "a.txt");
    EXPECT_EQ(std::count(exact.begin(), exact.end(), '\n'), 199);
    EXPECT_TRUE(exact.ends_with("a.txt:200: match 199")) << exact.substr(exact.size() - 30);
    write_file(root / "a.txt", text + "match 200\nmatch 201\n");
    const std::string over = found("match", root / "a.txt");
    EXPECT_EQ(std::count(over.begin(), over.end(), '\n'), 200);
    EXPECT_TRUE(over.ends_with("a.txt:200: match 199\n(more than 200 matches; narrow the search)"));
}

TEST_F(SearchToolsGrep, BinaryFilesByTheirFirst8192Bytes) {
    // A zero byte as the 8192nd byte makes the file binary; as the 8193rd it does not.
    for (const std::size_t zero_at : {std::size_t{8191}, std::size_t{8192}}) {
        std::string bytes = "needle\n" + std::string(zero_at - 7, 'x');
        bytes += '\0';
        bytes += "\nneedle\n";
        write_file(root / "f.bin", bytes);
        EXPECT_EQ(found("needle", root / "f.bin"), zero_at == 8191 ? "No matches" : "f.bin:1: needle\nf.bin:3: needle")
            << zero_at;
    }
    write_file(root / "utf16.txt", std::string("\xFF\xFEn\0e\0", 6));
    EXPECT_EQ(found("n", root / "utf16.txt"), "No matches");
}

TEST_F(SearchToolsGrep, LineEndingsAndExpressions) {
    write_file(root / "crlf.txt", "ax\r\nbx\r\nx\ry\r\n");
    EXPECT_EQ(found("x$", root / "crlf.txt"), "crlf.txt:1: ax\ncrlf.txt:2: bx");
    write_file(root / "nested.txt", std::string(50000, 'a') + "!\naaa\n");
    EXPECT_EQ(found("(a+)+$", root / "nested.txt"), "nested.txt:2: aaa");
    EXPECT_EQ(found("foo(bar", root), "failed: missing ): foo(bar");
    EXPECT_EQ(found("(?P<word>o+)b", root / "nested.txt"), "No matches");
    EXPECT_EQ(found("x", root, "src/[ab"),
              "failed: Invalid glob pattern \"src/[ab\": unclosed character class (a \"[\" without its \"]\")");
}

TEST_F(SearchToolsGrep, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink("fifo", root / "fifo-link");
    write_file(root / "real.txt", "x\n");
    EXPECT_EQ(found("x", root / "fifo"), "failed: " + (root / "fifo").string() + " is not a regular file");
    EXPECT_EQ(found("x", root / "fifo-link"), "failed: " + (root / "fifo-link").string() + " is not a regular file");
    EXPECT_EQ(found("x", "/dev/zero"), "failed: /dev/zero is not a regular file");
    // In a walk they are passed over.
    EXPECT_EQ(found("x", root), "real.txt:1: x");
}

[[maybe_unused]] std::size_t memory_kib(const char* field) {
    const std::string status = morvellan_test::read_file("/proc/self/status");
    const std::size_t at = status.find(field);
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + std::strlen(field)));
}

TEST_F(SearchToolsGrep, AGigabyteInBoundedMemory) {
    const stdfs::path big = root / "big.txt";
    std::string block;
    while (block.size() < (1 << 20)) block += "a line of text without the word, padded to look like code;\n";
    {
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 1024; ++i) out << block;
        out << "the needle\n";
    }
    const std::size_t lines = 1024 * static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's quarantine keeps freed pieces resident: follow the live heap while it runs.
    const std::size_t before = morvellan_test::peak_memory() / 1024;
    std::atomic<bool> done{false};
    std::size_t peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, morvellan_test::peak_memory() / 1024);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(found("needle", big), "big.txt:" + std::to_string(lines) + ": the needle");
    done = true;
    sampler.join();
#else
    // Resets the peak resident size, so that the peak below is the search's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = memory_kib("VmRSS:");
    EXPECT_EQ(found("needle", big), "big.txt:" + std::to_string(lines) + ": the needle");
    const std::size_t peak = memory_kib("VmHWM:");
#endif
    EXPECT_LT(peak, before + 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    stdfs::remove(big);
}

// What the tool must find: the whole file decoded, split by the line rule and tested line by line.
std::string expected_lines(std::string_view pattern, const std::string& bytes, const std::string& shown) {
    const auto search = detail::LineSearch::compile(pattern, false);
    if (!search) return "bad pattern";
    std::vector<std::string> lines;
    std::size_t number = 0;
    const std::string text = files::decode_text(bytes);
    for (std::string_view line : system::Lines(text, system::CarriageReturn::BeforeFeed)) {
        ++number;
        if (search->matches(line))
            lines.push_back(shown + ":" + std::to_string(number) + ": " +
                            std::string(files::first_chars(utf8::trim_space(line), 300)));
        if (lines.size() >= 200) break;
    }
    if (lines.empty()) return "No matches";
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

TEST_F(SearchToolsGrep, CharactersAndLinesCutByTheReadPiecesMatchAsWhole) {
    constexpr std::size_t kPiece = 1 << 20;
    // Each text puts its pieces right at a 1 MiB boundary of the file, with lines longer than
    // a piece before and after.
    const auto at_boundary = [&](std::size_t shift, const std::string& middle, const std::string& after = "\n") {
        return std::string(kPiece - shift, 'p') + middle + after;
    };
    const std::vector<std::string> texts = {
        at_boundary(1, "\xE2\x82\xAC x"),                                 // a euro sign cut after its first byte
        at_boundary(2, "\xE2\x82\xAC x"),                                 // and after its second
        at_boundary(1, "\xF0\x9F\x98\x80 smile"),                         // four bytes, cut after one
        at_boundary(3, "\xF0\x9F\x98\x80 smile"),                         // and after three
        at_boundary(1, "\xE2\x82 torn", "\n"),                            // a torn sequence across the cut
        at_boundary(2, "\xE2\x82\nnext line\xE2\x82"),                    // torn at a line's and the file's end
        at_boundary(1, "\xFF\xFE\xFD a\xC3" + std::string(kPiece, 'q')),  // stray bytes in a line of 2 MiB
        "short\n" + at_boundary(6, "needle \xC3\xA9\r\n" + std::string(3 * kPiece, ' ') + "needle\r\nend"),
        std::string(2 * kPiece + 5, 'x') + "\xE2",  // no line feed at all
    };
    const std::vector<std::string> patterns = {"\\x{FFFD}", "p.x",    "\xE2\x82\xAC", "\\x{1F600}", "a.q",  "torn$",
                                               "^p+.?$",    "needle", "x$",           "^next",      "[^p ]"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        write_file(root / "cut.txt", texts[i]);
        for (const auto& pattern : patterns)
            EXPECT_EQ(found(pattern, root / "cut.txt"), expected_lines(pattern, texts[i], "cut.txt"))
                << "text " << i << ", pattern " << pattern;
    }
}

TEST_F(SearchToolsGrep, ALineWithoutLineFeedsIsHeldOnce) {
    constexpr std::size_t kLine = std::size_t{64} << 20;
    const stdfs::path big = root / "one-line.txt";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block(1 << 20, 'a');
        for (std::size_t i = 0; i < kLine / block.size(); ++i) out << block;
        out << " the needle";
    }
    const auto search = [&] {
        const std::string out = found("needle$", big);
        EXPECT_EQ(out, "one-line.txt:1: " + std::string(300, 'a')) << out.substr(0, 100);
    };
#if defined(__SANITIZE_ADDRESS__)
    search();  // the line's pages are mapped apart from the sanitizer's heap: nothing to follow
#else
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = memory_kib("VmRSS:");
    search();
    const std::size_t peak = memory_kib("VmHWM:");
    // The line once, and room for the read piece and its decoding.
    EXPECT_LT(peak, before + (kLine >> 10) + 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
#endif
    stdfs::remove(big);
}

TEST_F(SearchToolsGrep, GrepsAtOnceShareTheBudgetForLongLines) {
    constexpr std::size_t kLine = std::size_t{24} << 20;
    constexpr int kGreps = 4;
    for (int i = 0; i < kGreps; ++i) {
        std::ofstream out(root / ("long" + std::to_string(i) + ".txt"), std::ios::binary);
        const std::string block(1 << 20, static_cast<char>('a' + i));
        for (std::size_t b = 0; b < kLine / block.size(); ++b) out << block;
        out << "needle " << i;
    }
    auto& budget = detail::shared_line_budget();
    budget.set_limit(std::size_t{16} << 20);
#if !defined(__SANITIZE_ADDRESS__)
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = memory_kib("VmRSS:");
#endif
    std::vector<std::string> outs(kGreps);
    std::atomic<int> finished{0};
    std::vector<std::thread> greps;
    for (int i = 0; i < kGreps; ++i)
        greps.emplace_back([&, i] {
            outs[i] = found("needle [0-9]$", root / ("long" + std::to_string(i) + ".txt"));
            finished.fetch_add(1);
            finished.notify_all();
        });
    for (int seen = 0; (seen = finished.load()) < kGreps;) finished.wait(seen);
    for (auto& grep : greps) grep.join();
#if !defined(__SANITIZE_ADDRESS__)
    const std::size_t peak = memory_kib("VmHWM:");
#endif
    budget.set_limit(detail::kSharedLineBudget);
    for (int i = 0; i < kGreps; ++i)
        EXPECT_EQ(outs[i], "long" + std::to_string(i) + ".txt:1: " + std::string(300, static_cast<char>('a' + i)));
#if !defined(__SANITIZE_ADDRESS__)
    // The budget, one line past it (the earliest grep never waits), and each grep's piece and
    // allowance; four lines held at once would be 96 MiB.
    EXPECT_LT(peak, before + (16 + 24 + 16) * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
#endif
}

TEST_F(SearchToolsGrep, BothWaysOfSearchingAgreeOnTheFixtures) {
    const std::vector<std::string> texts = {"ax\r\nbx\r\nx\ry\r\n",
                                            "hay\n  needle one\t\nhay\nneedle two",
                                            "Hello\nhello\nHELLO\nhelo\n",
                                            "caf\xEF\xBF\xBD au lait\n",
                                            std::string(5000, 'a') + "!\naaa\n",
                                            "\n\n",
                                            "x \n\tx\n"};
    const std::vector<std::string> patterns = {"x$", "needle", "hello", "\\s$", "(a+)+$", "^$", "", "^\\s*x", "au"};
    for (const auto& pattern : patterns) {
        for (const bool fold : {false, true}) {
            MV_ASSERT_OK_AND_ASSIGN(const auto search, detail::LineSearch::compile(pattern, fold));
            for (const auto& text : texts) {
                std::vector<std::size_t> fast, slow;
                search.matching_lines(text, [&](std::size_t i, std::string_view) { return fast.push_back(i), true; });
                search.matching_lines(
                    text, [&](std::size_t i, std::string_view) { return slow.push_back(i), true; }, true);
                EXPECT_EQ(fast, slow) << pattern << " over " << text;
            }
        }
    }
}

}  // namespace
}  // namespace morvellan_server::harness::tools::search
