#include "harness/tools/search/internal/glob_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "support/result_assert.h"

namespace morvellan_server::harness::tools::search::detail {
namespace {

TEST(SearchToolsGlobPattern, MatchesWholePathsInBothSeparatorModes) {
    struct Case {
        std::string pattern;
        Separators separators;
        std::string path;
        bool matches;
    };
    constexpr auto Kept = Separators::Kept;
    constexpr auto Crossed = Separators::Crossed;
    const std::vector<Case> cases = {
        {"*.rs", Crossed, "a/b/c.rs", true},
        {"*.rs", Kept, "a/b/c.rs", false},
        {"src/*.rs", Kept, "src/a.rs", true},
        {"src/*.rs", Kept, "src/x/a.rs", false},
        {"src/?.rs", Kept, "src/a.rs", true},
        {"src/?.rs", Kept, "src/ab.rs", false},
        {"a?b", Crossed, "a/b", true},
        {"a?b", Kept, "a/b", false},
        {"**/*.cc", Kept, "x.cc", true},
        {"**/*.cc", Kept, "a/b/x.cc", true},
        {"src/**", Kept, "src/a/b", true},
        {"src/**", Kept, "srcx/a", false},
        {"a/**/b", Kept, "a/b", true},
        {"a/**/b", Kept, "a/x/y/b", true},
        {"a/**/b", Kept, "a/xb", false},
        {"a**b/c", Kept, "axyb/c", true},
        {"a**b/c", Kept, "ax/yb/c", false},
        {"[abc].txt", Kept, "b.txt", true},
        {"[!abc].txt", Kept, "b.txt", false},
        {"[^abc].txt", Kept, "d.txt", true},
        {"[a-c]z", Kept, "bz", true},
        {"[]]z", Kept, "]z", true},
        {"x[/]y", Kept, "x/y", false},
        {"x[!a]y", Kept, "x/y", false},
        {"x[!a]y", Crossed, "x/y", true},
        {"x[+-1]y", Kept, "x0y", true},
        {"x[+-1]y", Kept, "x/y", false},
        {"{a,b}.md", Kept, "b.md", true},
        {"{a,b}.md", Kept, "c.md", false},
        {"{src/**/*.h,*.{c,cc}}", Kept, "src/x/y.h", true},
        {"{src/**/*.h,*.{c,cc}}", Kept, "y.cc", true},
        {"{a,}x", Kept, "x", true},
        {"a\\b", Kept, "a\\b", true},  // a backslash is a character of its own
        {"\\*", Kept, "\\x", true},
        {"\\*", Kept, "*", false},
        {"a.b", Kept, "axb", false},  // no regular-expression syntax leaks through
        {"(a|b)+", Kept, "(a|b)+", true},
        {"?", Kept, "\xC3\xA9", true},  // one character, not one byte
        {"*", Crossed, "line\nbreak", true},
        {"A*", Kept, "a", false},      // case-sensitive
        {"a,b}", Kept, "a,b}", true},  // outside braces these are plain
    };
    for (const auto& c : cases) {
        MV_ASSERT_OK_AND_ASSIGN(const GlobPattern glob, GlobPattern::compile(c.pattern, c.separators));
        EXPECT_EQ(glob.matches(c.path), c.matches) << c.pattern << " on " << c.path << " as " << glob.expression();
    }
}

// Patterns ending in plain text are answered partly or wholly without the expression.
TEST(SearchToolsGlobPattern, ShortcutsAgreeWithTheExpression) {
    const std::vector<std::string> patterns = {"**/*.cc",  "*.cc",     "a*.cc",  "src/*.cc",  "**/x/*.h", "*/.cc",
                                               "{a,b}.cc", "*.{c,cc}", "x[.]cc", "**",        "*",        "",
                                               "cc",       "?.cc",     "**/*",   "*\xC3\xA9", "**/*a,b}", "*a/b"};
    const std::vector<std::string> paths = {"",         "cc",        ".cc",  "x.cc",   "a.cc",    "src/x.cc",
                                            "a/b.cc",   "b.cc/x",    "x.c",  "x/.cc",  "a/x/y.h", "x/y.h",
                                            "\xC3\xA9", "a\xC3\xA9", "a,b}", "q/a,b}", "xa/b",    "x\ncc"};
    for (const auto separators : {Separators::Kept, Separators::Crossed}) {
        for (const auto& pattern : patterns) {
            MV_ASSERT_OK_AND_ASSIGN(const GlobPattern glob, GlobPattern::compile(pattern, separators));
            RE2::Options options;
            options.set_dot_nl(true);
            const RE2 re(glob.expression(), options);
            ASSERT_TRUE(re.ok()) << glob.expression();
            for (const auto& path : paths)
                EXPECT_EQ(glob.matches(path), RE2::FullMatch(path, re)) << pattern << " on " << path;
        }
    }
}

TEST(SearchToolsGlobPattern, FaultsHaveTheirOwnTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src/[ab", "Invalid glob pattern \"src/[ab\": unclosed character class (a \"[\" without its \"]\")"},
        {"[]", "Invalid glob pattern \"[]\": unclosed character class (a \"[\" without its \"]\")"},
        {"{a,b", "Invalid glob pattern \"{a,b\": unclosed alternatives (a \"{\" without its \"}\")"},
        {"{a,{b}", "Invalid glob pattern \"{a,{b}\": unclosed alternatives (a \"{\" without its \"}\")"},
        {"[z-a]", "Invalid glob pattern \"[z-a]\": a range in a character class runs backwards"},
    };
    for (const auto& [pattern, text] : cases) {
        const auto glob = GlobPattern::compile(pattern, Separators::Kept);
        ASSERT_FALSE(glob) << pattern;
        EXPECT_EQ(glob.error(), text);
    }
}

TEST(SearchToolsGlobPattern, StarsCannotBacktrack) {
    // Exponential for a backtracking matcher; linear here (the suite's time limit is the guard).
    MV_ASSERT_OK_AND_ASSIGN(const GlobPattern glob, GlobPattern::compile("a*a*a*a*a*a*b", Separators::Kept));
    const std::string name(10000, 'a');
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(glob.matches(name));
    EXPECT_TRUE(glob.matches(name + "b"));
}

}  // namespace
}  // namespace morvellan_server::harness::tools::search::detail
