#include "system/fs/ignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/fs/git_oracle.h"
#include "system/helpers.h"

namespace morvellan_server::system::fs {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::difference;
using morvellan_test::git_deciding_patterns;
using morvellan_test::git_untracked;
using morvellan_test::run_git;
using morvellan_test::walked;
using morvellan_test::write_file;

constexpr auto None = IgnoreVerdict::None;
constexpr auto Ignored = IgnoreVerdict::Ignored;
constexpr auto Kept = IgnoreVerdict::Kept;

TEST(IgnoreRules, DecidesPathsAsGitWould) {
    struct Case {
        std::string rules;
        std::string path;
        bool folder;
        IgnoreVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"*.log\n!keep.log\n", "a/b.log", false, Ignored},
        {"*.log\n!keep.log\n", "a/keep.log", false, Kept},
        {"!keep.log\n*.log\n", "keep.log", false, Ignored},  // the last rule decides
        {"tmp/\n", "tmp", false, None},
        {"tmp/\n", "a/tmp", true, Ignored},
        {"/root\n", "root", false, Ignored},
        {"/root\n", "a/root", false, None},
        {"doc/*.md\n", "doc/a.md", false, Ignored},
        {"doc/*.md\n", "doc/x/a.md", false, None},
        {"doc/*.md\n", "x/doc/a.md", false, None},
        {"**/gen\n", "gen", true, Ignored},
        {"**/gen\n", "a/b/gen", true, Ignored},
        {"logs/**\n", "logs/a/b", false, Ignored},
        {"logs/**\n", "logs", true, None},
        {"a/**/z\n", "a/z", false, Ignored},
        {"a/**/z\n", "a/b/c/z", false, Ignored},
        {"a/**/z\n", "a/bz", false, None},
        {"x**y\n", "xaby", false, Ignored},
        {"a/x**y\n", "a/xb/y", false, None},
        {"\\#hash\n# comment\n", "#hash", false, Ignored},
        {"\\#hash\n# comment\n", "# comment", false, None},
        {"\\!bang\n", "!bang", false, Ignored},
        {"trail  \n", "trail", false, Ignored},
        {"esc\\ \n", "esc ", false, Ignored},
        {"esc\\ \n", "esc", false, None},
        {"crlf\r\nnext\r\n", "crlf", false, Ignored},
        {"\xEF\xBB\xBF"
         "bom\n",
         "bom", false, Ignored},
        {"[abc].c\n", "b.c", false, Ignored},
        {"[!abc].c\n", "b.c", false, None},
        {"[^abc].c\n", "d.c", false, Ignored},
        {"[a-c]z\n", "bz", false, Ignored},
        {"[]x]z\n", "]z", false, Ignored},
        {"[[:digit:]]d\n", "7d", false, Ignored},
        {"a[/]b\n", "a/b", false, None},  // a class never matches the separator
        {"c[\n", "c[", false, None},      // an open bracket never matches
        {"?.o\n", "x.o", false, Ignored},
        {"\xE9*\n", "\xE9t\xE9", false, Ignored},  // bytes, not characters
        {"/\n", "x", true, None},
        {"!\n", "x", false, None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IgnoreRules::parse(c.rules).decide(c.path, c.folder), c.verdict) << c.rules << " on " << c.path;
    }
}

TEST(IgnoreRules, StarsNeverBacktrack) {
    // Exponential in a backtracking matcher; one pass over the text here.
    const std::string rule = "*a*a*a*a*a*a*a*a*a*a*a*a*b\n";
    const std::string path(20000, 'a');
    EXPECT_EQ(IgnoreRules::parse(rule).decide(path, false), None);
    EXPECT_EQ(IgnoreRules::parse(rule).decide(path + "b", false), Ignored);
    const std::string folders = "**/a/**/a/**/a/**/a/**/b\n";
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += "a/";
    EXPECT_EQ(IgnoreRules::parse(folders).decide(deep + "c", false), None);
    EXPECT_EQ(IgnoreRules::parse(folders).decide(deep + "b", false), Ignored);
}

// Rules of every shape, shuffled, many sharing a text: the verdict is the one of the last rule
// that matches alone, whichever way each is looked up.
TEST(IgnoreRules, TheLastMatchingRuleDecidesAmongManyOfEveryShape) {
    const std::vector<std::string> shapes = {
        "a.txt", "/a.txt", "a.txt/", "!a.txt",   "*.txt",    "!*.txt",  "*.txt/",   "/*.txt",     "*/a.txt", "b",
        "b/",    "/b",     "!b/",    "b/a.txt",  "/b/a.txt", "b/*.txt", "!b/*.txt", "b/**/a.txt", "b/**",    "**/a.txt",
        "**/b",  "?.txt",  "a.t?t",  "[ab].txt", "*a*",      "b/c/",    "!b/c",     "c",          "*.c",     "b*",
    };
    const std::vector<std::string> paths = {"a.txt", "b",   "b/a.txt",   "b/c",    "b/c/a.txt", "c/a.txt",
                                            "c",     "x/b", "x/b/a.txt", "ba.txt", "b.c",       "b/x.txt"};
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> lines;
        const std::size_t count = 1 + random() % 24;
        for (std::size_t i = 0; i < count; ++i) lines.push_back(shapes[random() % shapes.size()]);
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        const IgnoreRules rules = IgnoreRules::parse(text);
        for (const std::string& path : paths) {
            for (const bool folder : {false, true}) {
                IgnoreVerdict expected = None;
                for (const std::string& line : lines) {
                    const IgnoreVerdict alone = IgnoreRules::parse(line).decide(path, folder);
                    if (alone != None) expected = alone;
                }
                ASSERT_EQ(rules.decide(path, folder), expected) << text << "on " << path << (folder ? "/" : "");
            }
        }
    }
}

// A rule of a head, one "*" or "**/" and a tail is matched without the walk; the same rule with its
// last byte in brackets takes the walk, and both say the same of every path.
TEST(IgnoreRules, ShortcutsAgreeWithTheWalk) {
    const std::vector<std::pair<std::string, std::string>> rules = {
        {"b/*.txt", "b/*.tx[t]"}, {"b/**/a.txt", "b/**/a.tx[t]"}, {"**/a.txt", "**/a.tx[t]"}, {"**/b", "**/[b]"},
        {"b*c", "b*[c]"},         {"b/**/c/d", "b/**/c/[d]"},     {"x/**/x", "x/**/[x]"},     {"b/*/c", "b/*/[c]"},
    };
    const std::vector<std::string> paths = {"b",       "b/a.txt", "b/c/a.txt", "b//a.txt", "b/c//a.txt", "a.txt",
                                            "x/a.txt", "b/.txt",  "bc",        "b/c",      "b/x/c/d",    "b/c/d",
                                            "b/c/c/d", "x/x",     "x/xx",      "x//x",     "x/y/x",      "xx",
                                            "b/a/c",   "b/a/b/c", "x/b"};
    for (const auto& [shortcut, walked] : rules)
        for (const std::string& path : paths)
            for (const bool folder : {false, true})
                EXPECT_EQ(IgnoreRules::parse(shortcut + "\n").decide(path, folder),
                          IgnoreRules::parse(walked + "\n").decide(path, folder))
                    << shortcut << " on " << path;
}

// A fixture repository: its files, its ignore files, and where the walk starts.
struct Fixture {
    std::string name;
    std::vector<std::string> files;
    std::map<std::string, std::string> rules;  // path below the top -> content
    std::string start;
};

class IgnoreRulesAgainstGit : public ::testing::Test {
protected:
    morvellan_test::ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};

    stdfs::path make(const Fixture& fixture) {
        const stdfs::path top = morvellan_test::test_dir() / fixture.name;
        stdfs::create_directories(top);
        EXPECT_EQ(run_git(top, {"init", "-q"}), "");
        for (const auto& file : fixture.files) write_file(top / file, "x\n");
        for (const auto& [path, text] : fixture.rules) write_file(top / path, text);
        return top;
    }

    void expect_same_as_git(const Fixture& fixture) {
        const stdfs::path start = make(fixture) / fixture.start;
        const auto ours = walked(start);
        const auto theirs = git_untracked(start);
        EXPECT_FALSE(theirs.empty()) << fixture.name;
        EXPECT_EQ(ours, theirs) << fixture.name << ": deciding patterns:\n"
                                << git_deciding_patterns(start, difference(ours, theirs));
    }
};

TEST_F(IgnoreRulesAgainstGit, FixturesWalkAsGitListsThem) {
    const std::vector<Fixture> fixtures = {
        {"negation",
         {"a.log", "keep.log", "b.txt", "sub/c.log", "sub/keep.log"},
         {{".gitignore", "*.log\n!keep.log\n"}}},
        {"reinclude",
         {"build/keep.txt", "build/x.o", "src/a.c", "out/k", "out/j", "gen/a/k"},
         {{".gitignore", "build/\n!build/keep.txt\nout\n!out/k\ngen/*\n!gen/a/\n"}}},
        {"folders-only", {"a/tmp", "b/tmp/x", "c/tmp2/y"}, {{".gitignore", "tmp/\n"}}},
        {"anchored",
         {"root.txt", "sub/root.txt", "doc/a.md", "doc/deep/b.md", "sub/doc/c.md", "x/y/z.c", "w/x/y/z.c"},
         {{".gitignore", "/root.txt\ndoc/*.md\nx/y\n"}}},
        {"double-stars",
         {"gen/1", "p/gen/2", "logs/a/b", "logsx", "a/z", "a/b/z", "a/b/c/z", "a/bz", "xqy", "x/y", "q/**r"},
         {{".gitignore", "**/gen\nlogs/**\na/**/z\nx**y\n"}}},
        {"escapes", {"#hash", "!bang", "# comment", "plain"}, {{".gitignore", "\\#hash\n\\!bang\n# comment\n"}}},
        {"trailing-blanks", {"trail", "esc ", "esc", "two  "}, {{".gitignore", "trail  \nesc\\ \ntwo\\ \\ \n"}}},
        {"nested",
         {"a.tmp", "sub/b.tmp", "sub/deeper/c.tmp", "sub/deeper/d.tmp", "other/e.tmp"},
         {{".gitignore", "*.tmp\n"}, {"sub/.gitignore", "!*.tmp\n"}, {"sub/deeper/.gitignore", "d.tmp\n"}}},
        {"info-exclude", {"secret", "public", "sub/secret"}, {{".git/info/exclude", "secret\n"}}},
        {"above-start",
         {"sub/skip.txt", "sub/keep.txt", "sub/a.bak", "sub/in/skip.txt", "top.txt"},
         {{".gitignore", "/sub/skip.txt\n*.bak\n"}, {"sub/.gitignore", "!a.bak\n"}},
         "sub"},
        {"classes",
         {"a.c", "d.c", "x.c", "1d", "zd", "]z", "bz"},
         {{".gitignore", "[ab].c\n[!ax].c\n[[:digit:]]d\n[]]z\n"}}},
        {"not-utf8", {"\xE9t\xE9.txt", "plain.txt", "\xFF\xFE"}, {{".gitignore", "\xE9*\n"}}},
        {"crlf-bom",
         {"a", "b", "c"},
         {{".gitignore",
           "\xEF\xBB\xBF"
           "a\r\nb \r\n"}}},
        {"link-as-gitignore", {"x.o", "target"}, {{"target", "*.o\n"}}},
    };
    for (const auto& fixture : fixtures) {
        if (fixture.name == "link-as-gitignore") {
            // Git refuses a .gitignore that is a link; so does the walker.
            const stdfs::path top = make(fixture);
            stdfs::create_symlink("target", top / ".gitignore");
            const auto ours = walked(top);
            EXPECT_EQ(ours, git_untracked(top)) << git_deciding_patterns(top, ours);
            continue;
        }
        expect_same_as_git(fixture);
    }
}

TEST_F(IgnoreRulesAgainstGit, GlobalExcludesFollowGitsOrder) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(xdg, nullptr);
    // No setting: $XDG_CONFIG_HOME/git/ignore.
    write_file(stdfs::path(xdg) / "git/ignore", "*.swp\n");
    expect_same_as_git({"xdg", {"a.swp", "b.txt"}, {}});
    EXPECT_EQ(walked(morvellan_test::test_dir() / "xdg"), std::vector<std::string>{"b.txt"});

    // core.excludesFile, with "~/", wins over the XDG file.
    const stdfs::path home = std::getenv("HOME");
    write_file(home / "my-ignore", "*.bak\n");
    write_file(home / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = \"~/my-ignore\" ; mine\n");
    expect_same_as_git({"setting", {"a.swp", "b.bak", "c.txt"}, {}});
    EXPECT_EQ(walked(morvellan_test::test_dir() / "setting"), (std::vector<std::string>{"a.swp", "c.txt"}));

    // Without XDG_CONFIG_HOME, ~/.config/git/ignore.
    stdfs::remove(home / ".gitconfig");
    morvellan_test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    write_file(home / ".config/git/ignore", "*.tmp\n");
    expect_same_as_git({"home-config", {"a.tmp", "b.txt"}, {}});
}

TEST_F(IgnoreRulesAgainstGit, LinkedWorktreesUseTheCommonExcludeFile) {
    const stdfs::path top = make({"main-tree", {"a.txt"}, {{".git/info/exclude", "*.local\n"}}});
    run_git(top, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
    run_git(top, {"worktree", "add", "-q", "../linked"});
    const stdfs::path linked = morvellan_test::test_dir() / "linked";
    write_file(linked / "x.local", "x");
    write_file(linked / "y.txt", "y");
    EXPECT_EQ(walked(linked), git_untracked(linked));
    EXPECT_EQ(walked(linked), std::vector<std::string>{"y.txt"});
}

TEST(IgnoreRulesOutsideRepository, OnlyIgnoreFilesCount) {
    const stdfs::path top = morvellan_test::test_dir() / "plain";
    for (const char* file : {"a.txt", "b.log", "c.o", "sub/d.log", "sub/e.txt"}) write_file(top / file, "x");
    write_file(top / ".gitignore", "*.txt\n");
    write_file(top / ".ignore", "*.log\n");
    write_file(top / "sub/.ignore", "!d.log\n");
    EXPECT_EQ(walked(top), (std::vector<std::string>{".gitignore", ".ignore", "a.txt", "c.o", "sub/.ignore",
                                                     "sub/d.log", "sub/e.txt"}));
}

TEST(IgnoreRulesInsideRepository, IgnoreFilesComeBeforeGitignoreFiles) {
    const stdfs::path top = morvellan_test::test_dir() / "repo";
    stdfs::create_directories(top / ".git");
    for (const char* file : {"a.txt", "keep.txt", "sub/b.txt", "sub/keep.txt", "x.o"}) write_file(top / file, "x");
    write_file(top / ".gitignore", "*.txt\n!x.o\n");
    write_file(top / ".ignore", "!keep.txt\nx.o\n");
    EXPECT_EQ(walked(top), (std::vector<std::string>{".gitignore", ".ignore", "keep.txt", "sub/keep.txt"}));
}

}  // namespace
}  // namespace morvellan_server::system::fs
