#include "checks/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvellan_server::checks::parse {
namespace {

using types::CheckFailure;
using Failures = std::vector<CheckFailure>;

TEST(ProjectChecksParse, CountingLines) {
    struct Row {
        std::string output;
        TestCount count;
    };
    const std::vector<Row> rows{
        {"test result: FAILED. 1 passed; 1 failed; 0 ignored\n", {true, 2}},
        {"test result: ok. 0 passed; 0 failed\n", {true, 0}},
        {"test result: ok. 3 passed; 0 failed\r\ntest result: ok. 2 passed; 1 failed\r\n", {true, 6}},
        {"test result: FAILED. no numbers\n", {false, 0}},
        {"1 failed, 2 passed in 0.10s\n", {false, 0}},
        {"Tests:       1 failed, 2 passed, 3 total\n", {true, 3}},
        {"Tests:  6 total\n", {true, 6}},
        {"Tests:  1 failed, 2 passed\n", {false, 0}},
        {"Tests  1 failed | 2 passed (3)\n", {true, 3}},
        {"     Tests  1 failed | 2 passed (3)", {true, 3}},
        {"\u2139 tests 5\n", {true, 5}},
        {"# tests 5\n# pass 4\n", {true, 5}},
        {"# tests none\n", {true, 0}},
        {"no tests ran in 0.00s\n", {true, 0}},
        {"collected 0 items\n", {true, 0}},
        {"  0 passing\n", {true, 0}},
        {"10 passing\n", {false, 0}},
        {"?   \texample.com/m/b\t[no test files]\n", {true, 0}},
        {"ok  \texample.com/m/a\t0.01s\nok  \texample.com/m/c\t0.02s\n", {true, 2}},
        {"ok 1 - adds\n", {false, 0}},
        {"# tests 4294967295\n# tests 2\n", {true, 1}},
        {"# tests 4294967296\n", {true, 0}},
        {"", {false, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(count_tests(row.output), row.count) << row.output;
}

// The phrases of a run without tests are searched a block at a time: at every offset from a
// block's start, at the very end, broken by a line feed, and in a line a number rule takes.
TEST(ProjectChecksParse, NoTestPhrasesWhereverTheyStand) {
    for (const std::string phrase : {"no tests ran", "collected 0 items"}) {
        for (std::size_t pad = 0; pad < 48; ++pad) {
            const std::string head(pad, 'x');
            EXPECT_EQ(count_tests(head + phrase), (TestCount{true, 0})) << pad << " " << phrase;
            EXPECT_EQ(count_tests(head + phrase + std::string(40, 'y') + "\n"), (TestCount{true, 0})) << pad;
            std::string broken = head + phrase + std::string(40, 'y');
            broken.insert(pad + 5, "\n");
            EXPECT_EQ(count_tests(broken), (TestCount{false, 0})) << pad << " " << phrase;
            EXPECT_EQ(count_tests(head + phrase.substr(0, phrase.size() - 1)), (TestCount{false, 0})) << pad;
        }
        EXPECT_EQ(count_tests("Tests: " + phrase + "\n"), (TestCount{false, 0})) << phrase;
        EXPECT_EQ(count_tests("Tests: " + phrase + "\n" + phrase + "\n"), (TestCount{true, 0})) << phrase;
        EXPECT_EQ(count_tests(std::string(1 << 20, '.') + "\n" + phrase), (TestCount{true, 0})) << phrase;
    }
}

TEST(ProjectChecksParse, FailureLines) {
    const std::string long_name(250, 'n');
    struct Row {
        std::string name;
        std::string output;
        Failures failures;
    };
    const std::vector<Row> rows{
        {"cargo per test, panic, lists",
         "test tests::a ... FAILED\nother\nthread 'tests::a' panicked at src/lib.rs:3:5:\nassertion failed: x\n"
         "failures:\n    tests::a\n\nfailures:\n    tests::b\n    tests::c\n",
         {{"tests::a", "assertion failed: x"}, {"tests::b", ""}, {"tests::c", ""}}},
        {"cargo failures block of headings", "failures:\n---- tests::x stdout ----\n", {{"tests::x stdout", ""}}},
        {"pytest",
         "FAILED tests/math.py::adds - AssertionError: assert 1 == 2\n1 failed, 2 passed in 0.10s\n",
         {{"tests/math.py::adds", "AssertionError: assert 1 == 2"}}},
        {"pytest without detail", "FAILED tests/math.py::adds\n", {{"tests/math.py::adds", ""}}},
        {"TAP todo", "not ok 2 - adds # TODO later\n", {}},
        {"TAP skip lower case", "not ok 2 - adds # skip no\n", {}},
        {"TAP short directive", "not ok 2 - adds # TOD\n", {{"adds # TOD", ""}}},
        {"TAP block",
         "not ok 3 - divides\n  ---\n  name: 'divides'\n  error: 'divides: expected 2'\n  ...\n",
         {{"divides", "divides: expected 2"}}},
        {"TAP block value",
         "not ok 3 - divides\n  ---\n  error: |\n    expected 2\n  name: \"Error\"\n  ...\n",
         {{"divides", "Error: expected 2"}}},
        {"TAP block value at the end", "not ok 3 - divides\n  ---\n  error: >-\n", {{"divides", "error: >-"}}},
        {"go", "--- FAIL: TestAdd (0.00s)\n", {{"TestAdd", ""}}},
        {"ticks",
         "\u2717 adds numbers (12ms)\n\u00d7 subtracts (12 ms)\n\u2716 divides (0.5s)\n\u2717 adds numbers (fast)\n",
         {{"adds numbers", ""}, {"subtracts", ""}, {"divides", ""}, {"adds numbers (fast)", ""}}},
        {"jest files",
         "FAIL src/app.test.js\nFAIL src/b.test.js (5.2 s)\nFAIL src/c.test.js:\n",
         {{"src/app.test.js", ""}, {"src/b.test.js", ""}}},
        {"long and repeated names",
         "FAILED " + long_name + " - first\nFAILED " + long_name + " - second\n",
         {{std::string(200, 'n') + "\u2026", "first"}}},
        {"generic fallback",
         "npm ERR! Test failed.\nnpm error code ELIFECYCLE\nError: Cannot find module 'x'\n",
         {{"Error: Cannot find module 'x'", ""}}},
        {"generic detail within three lines",
         "FAIL a.test.js\none\ntwo\nTypeError: boom\nError: second\n",
         {{"a.test.js", "TypeError: boom"}}},
        {"generic detail four lines on", "FAIL a.test.js\none\ntwo\nthree\nTypeError: boom\n", {{"a.test.js", ""}}},
        {"npm and cargo summaries are never details",
         "FAIL a.test.js\nnpm error: failed\nnpm ERR! Error: x\nError ELIFECYCLE\n",
         {{"a.test.js", ""}}},
        {"make", "make: *** [Makefile:2: check] Error 3\n", {{"make: *** [Makefile:2: check] Error 3", ""}}},
        {"nothing", "all good\n", {}},
        {"look-aheads at the end", "failures:", {}},
        {"panic as the last line", "test a ... FAILED\nthread 'a' panicked at src/lib.rs:1:1:", {{"a", ""}}},
        {"TAP as the last line", "not ok 1 - a", {{"a", ""}}},
        {"TAP block with carriage returns", "not ok 1 - a\r\n  ---\r\n  error: 'boom'\r\n  ...\r\n", {{"a", "boom"}}},
    };
    for (const auto& row : rows) EXPECT_EQ(find_failures(row.output), row.failures) << row.name;
}

// Cargo prints three forms of the panic line: the thread's number since 1.95, the message on its
// own line since 1.73, and the message inline, in quotes, before.
TEST(ProjectChecksParse, CargoPanicLinesOfEachToolchain) {
    const std::string current =
        "running 3 tests\ntest tests::c ... ok\ntest tests::a ... FAILED\ntest tests::b ... FAILED\n\nfailures:\n\n"
        "---- tests::a stdout ----\n\nthread 'tests::a' (7817) panicked at src/lib.rs:3:18:\nx\n\n"
        "---- tests::b stdout ----\n\nthread 'tests::b' (11636) panicked at src/lib.rs:4:22:\n"
        "assertion `left == right` failed\n  left: 1\n right: 2\n"
        "note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace\n\n\nfailures:\n"
        "    tests::a\n    tests::b\n\ntest result: FAILED. 1 passed; 2 failed; 0 ignored; 0 measured; 0 filtered "
        "out; finished in 0.00s\n\nerror: test failed, to rerun pass `--lib`\n";
    EXPECT_EQ(find_failures(current), (Failures{{"tests::a", "x"}, {"tests::b", "assertion `left == right` failed"}}));
    EXPECT_EQ(count_tests(current), (TestCount{true, 3}));

    const std::string inline_form =
        "running 1 test\ntest tests::a ... FAILED\n\nfailures:\n\n---- tests::a stdout ----\n"
        "thread 'tests::a' panicked at 'assertion failed: x', src/lib.rs:3:5\n"
        "note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace\n\n\nfailures:\n"
        "    tests::a\n\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n";
    EXPECT_EQ(find_failures(inline_form), (Failures{{"tests::a", "assertion failed: x"}}));

    const std::string quoted = "thread 'main' panicked at 'it's '' odd', src/main.rs:1:1\n";
    EXPECT_EQ(find_failures(quoted), (Failures{{"main", "it's '' odd"}}));
    // Not a thread number: the line is a generic error line.
    EXPECT_EQ(find_failures("thread 'a' (x) panicked at src/lib.rs:1:1:\nboom\n"),
              (Failures{{"thread 'a' (x) panicked at src/lib.rs:1:1:", ""}}));
}

TEST(ProjectChecksParse, Helpers) {
    EXPECT_EQ(leading_number("  42abc"), 42u);
    EXPECT_EQ(leading_number("4294967295"), 4294967295u);
    EXPECT_EQ(leading_number("4294967296"), std::nullopt);
    EXPECT_EQ(leading_number("x1"), std::nullopt);
    EXPECT_EQ(number_before("ok. 12 passed", " passed"), 12u);
    EXPECT_EQ(number_before("ok.12 passed", " passed"), 12u);
    EXPECT_EQ(number_before("ok", " passed"), std::nullopt);
    EXPECT_EQ(cut_text("  \u00e9\u00e9  "), "\u00e9\u00e9");
    EXPECT_EQ(cut_text(std::string(200, 'a')), std::string(200, 'a'));
    std::string three_byte;
    for (int i = 0; i < 201; ++i) three_byte += "\u20ac";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\u20ac";
    EXPECT_EQ(cut_text(three_byte), expected + "\u2026");
    EXPECT_EQ(trimmed_lines("a \r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace morvellan_server::checks::parse
