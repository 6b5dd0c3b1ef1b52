#include "harness/tools/search/internal/line_search.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/result_assert.h"

namespace morvellan_server::harness::tools::search::detail {
namespace {

// "index:line" for each matching line.
std::vector<std::string> found(const LineSearch& search, std::string_view block, bool per_line) {
    std::vector<std::string> lines;
    search.matching_lines(
        block,
        [&](std::size_t index, std::string_view line) {
            lines.push_back(std::to_string(index) + ":" + std::string(line));
            return true;
        },
        per_line);
    return lines;
}

TEST(SearchToolsLineSearch, OnePassAndLineByLineAgreeOnEveryFixture) {
    const std::vector<std::string> blocks = {
        "",
        "\n",
        "\n\n\n",
        "one\ntwo\nthree",
        "one\ntwo\nthree\n",
        "x\r\ny x\r\nx\rx\r\n\r\n",
        "  indented\t\n\tx \nx\n",
        "a\nb\n\nc\n\n",
        "caf\xC3\xA9\nCAF\xC3\x89\n\xEF\xBF\xBD\n",
        "foo(bar)\nfoo bar\nfoobar\n",
        std::string(5000, 'a') + "!\n" + std::string(30, 'a') + "\n",
        "end with x",
        "x\ny\r",
    };
    const std::vector<std::pair<std::string, bool>> patterns = {
        {"x", false},       {"x$", false},
        {"^x", false},      {"\\s$", false},
        {"^$", false},      {"", false},
        {"^", false},       {"$", false},
        {"\\bx\\b", false}, {"[^a]", false},
        {"\\s+", false},    {"(?s).+", false},
        {"a\\nb", false},   {"\\Ax", false},
        {"x\\z", false},    {"(?-m)^y", false},
        {"(a+)+$", false},  {"caf\xC3\xA9", true},
        {"foo\\(", false},  {"(?P<w>o+)b", false},
        {"\\Bx", false},    {"[[:space:]]$", false},
    };
    for (const auto& [pattern, fold] : patterns) {
        MV_ASSERT_OK_AND_ASSIGN(const LineSearch search, LineSearch::compile(pattern, fold));
        for (const auto& block : blocks) {
            EXPECT_EQ(found(search, block, false), found(search, block, true)) << pattern << " over " << block;
        }
    }
}

TEST(SearchToolsLineSearch, LinesAreTestedWithoutTheirEndings) {
    MV_ASSERT_OK_AND_ASSIGN(const LineSearch dollar, LineSearch::compile("x$", false));
    EXPECT_EQ(found(dollar, "ax\r\nbx\r\nx\ry\r\n", false), (std::vector<std::string>{"0:ax", "1:bx"}));
    MV_ASSERT_OK_AND_ASSIGN(const LineSearch blank, LineSearch::compile("\\s$", false));
    EXPECT_EQ(found(blank, "a \r\nb\r\nc\t\n", false), (std::vector<std::string>{"0:a ", "2:c\t"}));
    MV_ASSERT_OK_AND_ASSIGN(const LineSearch empty, LineSearch::compile("^$", false));
    EXPECT_EQ(found(empty, "a\n\nb\n", false), std::vector<std::string>{"1:"});
    MV_ASSERT_OK_AND_ASSIGN(const LineSearch any, LineSearch::compile("", false));
    EXPECT_EQ(found(any, "a\n\n", false), (std::vector<std::string>{"0:a", "1:"}));
    MV_ASSERT_OK_AND_ASSIGN(const LineSearch folded, LineSearch::compile("hello", true));
    EXPECT_EQ(found(folded, "Hello\nHELLO\nhelo\n", false), (std::vector<std::string>{"0:Hello", "1:HELLO"}));
    // A pattern that backtracks exponentially elsewhere.
    MV_ASSERT_OK_AND_ASSIGN(const LineSearch nested, LineSearch::compile("(a+)+$", false));
    EXPECT_TRUE(found(nested, std::string(100000, 'a') + "!\n", false).empty());
    // Stopping.
    std::size_t calls = 0;
    any.matching_lines("a\nb\nc\n", [&](std::size_t, std::string_view) { return ++calls < 2; });
    EXPECT_EQ(calls, 2u);
}

TEST(SearchToolsLineSearch, RejectedPatternsGiveTheEnginesText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"foo(bar", "missing ): foo(bar"},
        {"foo)", "unexpected ): foo)"},
        {"(a)\\1", "invalid escape sequence: \\1"},
        {"(?=a)", "invalid perl operator: (?="},
        {"[a", "missing ]: [a"},
    };
    for (const auto& [pattern, text] : cases) {
        const auto search = LineSearch::compile(pattern, false);
        ASSERT_FALSE(search) << pattern;
        EXPECT_EQ(search.error(), text);
    }
}

}  // namespace
}  // namespace morvellan_server::harness::tools::search::detail
