#include "watch/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fifo_guard.h"
#include "support/test_dir.h"
#include "system/fs/git_oracle.h"
#include "system/helpers.h"

namespace morvellan_server::watch {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::run_git;
using morvellan_test::test_dir;
using morvellan_test::write_file;

bool reported(const RootIgnoreRules& rules, const std::string& relative) {
    return is_reportable_change(rules, rules.root / relative, relative);
}

// The names that are decided before any pattern, against no rules and against rules that try to
// say otherwise.
TEST(ProjectWatchFixedRules, NamesDecidedBeforeAnyPattern) {
    const stdfs::path root = test_dir() / "p";
    stdfs::create_directories(root);
    const RootIgnoreRules none = ignore_rules(root);
    ASSERT_TRUE(none.empty());
    write_file(root / ".gitignore",
               "HEAD\nindex\nCOMMIT_EDITMSG\n!node_modules\n!node_modules/**\n!target/\n!target/**\n"
               "!.watchman-cookie-*\n!.git\n!sub/.git/**\n");
    const RootIgnoreRules contrary = ignore_rules(root);
    ASSERT_FALSE(contrary.empty());

    const std::map<std::string, bool> cases = {
        {".git/HEAD", true},
        {".git/index", true},
        {".git/COMMIT_EDITMSG", true},
        {".git/index.lock", false},
        {".git/.watchman-cookie-host-1", false},
        {".git/objects/ab/cdef", false},
        {".git/refs/heads/main", false},
        {".git", false},
        {"sub/.git/config", false},
        {"sub/.git", false},
        {"node_modules/x/index.js", false},
        {"a/node_modules", false},
        {"crates/a/target/debug/app", false},
        {".watchman-cookie-host-123", false},
        {"deep/er/.watchman-cookie-", false},
        {".watchman-cookie", true},
        {"Target", true},
        {"Node_Modules/x.js", true},
        {"x.git/config", true},
        {"", false},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(reported(none, path), want) << "no rules: " << path;
        EXPECT_EQ(reported(contrary, path), want) << "contrary rules: " << path;
    }
}

TEST(ProjectWatchFixedRules, CookiesAndKeys) {
    for (const auto& [name, want] : std::map<std::string, bool>{{".watchman-cookie-", true},
                                                                {".watchman-cookie-host-123", true},
                                                                {".watchman-cookie", false},
                                                                {"x.watchman-cookie-1", false},
                                                                {"", false}})
        EXPECT_EQ(is_watchman_cookie(name), want) << name;

    for (const auto& [path, key] : std::map<std::string, std::string>{{"a/b/c.txt", "a/b/c.txt"},
                                                                      {"a//b/", "a/b"},
                                                                      {"a/./b", "a/b"},
                                                                      {"caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
                                                                      {"\xff/x", "\xef\xbf\xbd/x"},
                                                                      {"", ""}})
        EXPECT_EQ(slash_path(path), key) << path;
}

// The edge cases of the root's two files: the exclude file's "!" wins, a folder-only pattern hides
// what is below it but not a file of that name, and a project without rules reports everything.
TEST(ProjectWatchFixedRules, RootFilesDecideTheRest) {
    const stdfs::path root = test_dir() / "p";
    write_file(root / ".gitignore", "*.log\nbuild/\n");
    write_file(root / ".git/info/exclude", "!keep.log\n");
    stdfs::create_directories(root / "build");
    write_file(root / "sub/build", "a file\n");
    const RootIgnoreRules rules = ignore_rules(root);
    const std::map<std::string, bool> cases = {
        {"keep.log", true},  {"other.log", false}, {"build/out.o", false}, {"build", false},
        {"sub/build", true}, {"a.txt", true},      {"gone/x.log", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(reported(rules, path), want) << path;

    const stdfs::path bare = test_dir() / "bare";
    stdfs::create_directories(bare / "build");
    const RootIgnoreRules empty = ignore_rules(bare);
    for (const auto& path : {"keep.log", "other.log", "build/out.o", "x/y/z"}) EXPECT_TRUE(reported(empty, path));
}

// Hostile inputs: each is decided without error and as a folder only when it is one on disk.
TEST(ProjectWatchFixedRules, HostilePathsAndRoots) {
    const stdfs::path root = test_dir() / "p";
    write_file(root / ".gitignore", "build/\ngone/\ncaf\xe9/\n");
    stdfs::create_directories(root / "real");
    stdfs::create_symlink("real", root / "build");
    stdfs::create_directories(root / "gone");
    stdfs::create_directories(root / "caf\xe9");
    const RootIgnoreRules rules = ignore_rules(root);
    EXPECT_TRUE(reported(rules, "build")) << "a link to a folder is a file";
    EXPECT_FALSE(reported(rules, "gone"));
    stdfs::remove(root / "gone");
    EXPECT_TRUE(reported(rules, "gone")) << "a deleted folder is a file";
    EXPECT_FALSE(reported(rules, "caf\xe9"));
    EXPECT_FALSE(reported(rules, "caf\xe9/x"));
    EXPECT_EQ(slash_path("caf\xe9/x"), "caf\xef\xbf\xbd/x");

    // Relative roots, as the loop may be handed them: "./p" and ".".
    ASSERT_EQ(::chdir(test_dir().c_str()), 0);
    const RootIgnoreRules dotted = ignore_rules("./p");
    EXPECT_EQ(dotted.root, stdfs::path("p"));
    EXPECT_FALSE(is_reportable_change(dotted, "./p/caf\xe9/x", "caf\xe9/x"));
    EXPECT_TRUE(is_reportable_change(dotted, "./p/build", "build"));
    EXPECT_TRUE(is_reportable_change(dotted, "p/a.txt", "a.txt"));
    ASSERT_EQ(::chdir(root.c_str()), 0);
    const RootIgnoreRules here = ignore_rules(".");
    EXPECT_EQ(here.root, stdfs::path("."));
    EXPECT_FALSE(is_reportable_change(here, "./caf\xe9/x", "caf\xe9/x"));
    EXPECT_FALSE(is_reportable_change(here, "caf\xe9", "caf\xe9"));
    EXPECT_TRUE(is_reportable_change(here, "./build", "build"));
    ASSERT_EQ(::chdir(test_dir().c_str()), 0);
}

// A .gitignore that is a FIFO (no writer ever comes) or larger than the cap adds nothing, at once.
TEST(ProjectWatchFixedRules, UnreadableFilesGiveNoRules) {
    const stdfs::path fifo_root = test_dir() / "fifo";
    stdfs::create_directories(fifo_root / ".git/info");
    ASSERT_EQ(::mkfifo((fifo_root / ".gitignore").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((fifo_root / ".git/info/exclude").c_str(), 0600), 0);
    RootIgnoreRules from_fifo;
    EXPECT_TRUE(
        morvellan_test::returns_despite_fifo(fifo_root / ".gitignore", [&] { from_fifo = ignore_rules(fifo_root); }));
    EXPECT_TRUE(from_fifo.empty());

    const stdfs::path big_root = test_dir() / "big";
    write_file(big_root / ".gitignore", "*\n");
    stdfs::resize_file(big_root / ".gitignore", kMaxIgnoreFileBytes + 1);
    EXPECT_TRUE(ignore_rules(big_root).empty());
    stdfs::resize_file(big_root / ".gitignore", 2);
    EXPECT_FALSE(ignore_rules(big_root).empty());

    // A worktree's ".git" file has no exclude file below it.
    const stdfs::path worktree = test_dir() / "worktree";
    write_file(worktree / ".git", "gitdir: /nowhere\n");
    EXPECT_TRUE(ignore_rules(worktree).empty());
    // A linked .gitignore is not read, as git does not read one.
    const stdfs::path linked = test_dir() / "linked";
    write_file(test_dir() / "elsewhere", "*\n");
    stdfs::create_directories(linked);
    stdfs::create_symlink(test_dir() / "elsewhere", linked / ".gitignore");
    EXPECT_TRUE(ignore_rules(linked).empty());
}

// Git's verdict per path: true when a pattern ignores it (a "!" match keeps it).
std::map<std::string, bool> git_ignored(const stdfs::path& repo, const std::vector<std::string>& paths) {
    std::string input;
    for (const auto& path : paths) input += path + '\0';
    const std::string out = run_git(repo, {"check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"}, input);
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\0', at);
        fields.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    std::map<std::string, bool> verdicts;
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4)
        verdicts[fields[i + 3]] = !fields[i].empty() && !fields[i + 2].starts_with('!');
    return verdicts;
}

class ProjectWatchAgainstGit : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(repo);
        run_git(repo, {"init", "-q", "-b", "main", "."});
        // Some lines end in CRLF; Latin-1 bytes in a pattern and in names.
        write_file(repo / ".gitignore",
                   "# a comment\n"
                   "*.log\r\n"
                   "!important.log\n"
                   "doc/\n"
                   "/anchored.txt\n"
                   "mid/dle.txt\n"
                   "**/deep/**\n"
                   "a/**/z.txt\n"
                   "\\#hash.txt\n"
                   "\\!bang.txt\n"
                   "trail.txt   \n"
                   "esc.txt\\ \n"
                   "crlf.txt\r\n"
                   "caf\xe9.txt\n"
                   "[ab]?.md\n"
                   "build/\n"
                   "!build/keep.txt\n"
                   "\n");
        write_file(repo / ".git/info/exclude", "!keep.log\nexcluded.tmp\n");
        for (const std::string file :
             {"a.log",          "important.log", "keep.log",         "sub/b.log",   "doc/x.md",        "sub/doc/y.md",
              "other/doc",      "anchored.txt",  "sub/anchored.txt", "mid/dle.txt", "sub/mid/dle.txt", "x/deep/y.txt",
              "deep/q.txt",     "deeper/q.txt",  "a/z.txt",          "a/b/c/z.txt", "b/z.txt",         "#hash.txt",
              "!bang.txt",      "hash.txt",      "trail.txt",        "esc.txt ",    "esc.txt",         "crlf.txt",
              "crlf.txt\r",     "caf\xe9.txt",   "caf\xe8.txt",      "a1.md",       "c1.md",           "build/out.o",
              "build/keep.txt", "other/build",   "excluded.tmp",     "plain.txt"})
            write_file(repo / file, "x\n");
        stdfs::create_directories(repo / "links");
        stdfs::create_symlink("../doc", repo / "links/build");
        stdfs::create_symlink("../doc", repo / "links/doc");
    }

    // Every entry below the root but the .git folder, files, folders and links alike.
    std::vector<std::string> every_path() const {
        std::vector<std::string> paths;
        for (auto it = stdfs::recursive_directory_iterator(repo); it != stdfs::recursive_directory_iterator(); ++it) {
            const std::string path = it->path().lexically_relative(repo).native();
            if (path == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            paths.push_back(path);
        }
        return paths;
    }

    stdfs::path repo = test_dir() / "repo";
};

TEST_F(ProjectWatchAgainstGit, EveryPathAsGitDecidesItButTheTwoKeptDifferences) {
    const RootIgnoreRules rules = ignore_rules(repo);
    const std::vector<std::string> paths = every_path();
    const std::map<std::string, bool> git = git_ignored(repo, paths);
    ASSERT_EQ(git.size(), paths.size()) << "git answered for every path";
    // Reporting more than git costs one refresh, so these stay.
    const std::map<std::string, std::string> differences = {
        {"keep.log", "git ranks .gitignore above the exclude file"},
        {"build/keep.txt", "git never re-includes below an excluded folder"},
    };
    int ignored = 0;
    ParentVerdicts parents;
    for (const std::string& path : paths) {
        const bool ours = is_reportable_change(rules, repo / path, path);
        // The parents' verdicts kept from earlier paths, and again once all are kept, change nothing.
        EXPECT_EQ(is_reportable_change(rules, repo / path, path, &parents), ours) << path;
        if (auto differs = differences.find(path); differs != differences.end()) {
            EXPECT_TRUE(git.at(path)) << path << ": " << differs->second;
            EXPECT_TRUE(ours) << path << ": " << differs->second;
            continue;
        }
        EXPECT_EQ(ours, !git.at(path)) << path << "\n" << morvellan_test::git_deciding_patterns(repo, {path});
        ignored += git.at(path) ? 1 : 0;
    }
    for (const std::string& path : paths)
        EXPECT_EQ(is_reportable_change(rules, repo / path, path, &parents),
                  is_reportable_change(rules, repo / path, path))
            << path;
    // The fixture exercises both answers.
    EXPECT_GT(ignored, 15);
    EXPECT_GT(static_cast<int>(paths.size()) - ignored, 15);
}

// What was kept of one root's folders is not taken for another's, nor for rules read again.
TEST(ProjectWatchParentVerdicts, KeptForTheRulesTheyCameFrom) {
    const stdfs::path root = test_dir() / "p";
    write_file(root / ".gitignore", "/gen/\n");
    const RootIgnoreRules first = ignore_rules(root);
    ParentVerdicts parents;
    EXPECT_FALSE(is_reportable_change(first, root / "gen/a/x.txt", "gen/a/x.txt", &parents));
    EXPECT_FALSE(is_reportable_change(first, root / "gen/a/y.txt", "gen/a/y.txt", &parents));
    write_file(root / ".gitignore", "/other/\n");
    const RootIgnoreRules second = ignore_rules(root);
    EXPECT_TRUE(is_reportable_change(second, root / "gen/a/x.txt", "gen/a/x.txt", &parents));
    EXPECT_FALSE(is_reportable_change(second, root / "other/a/x.txt", "other/a/x.txt", &parents));
    EXPECT_FALSE(is_reportable_change(first, root / "gen/a/z.txt", "gen/a/z.txt", &parents));
    // Read again into the same place.
    RootIgnoreRules reread = ignore_rules(root);
    EXPECT_TRUE(is_reportable_change(reread, root / "gen/a/x.txt", "gen/a/x.txt", &parents));
    write_file(root / ".gitignore", "/gen/\n");
    reread = ignore_rules(root);
    EXPECT_FALSE(is_reportable_change(reread, root / "gen/a/x.txt", "gen/a/x.txt", &parents));
    // The texts of paths outside the root, or not plain, take the long way and agree.
    for (const char* relative : {"gen//a/x.txt", "./gen/a/x.txt", "gen/../gen/x", "gen/a/"})
        EXPECT_EQ(is_reportable_change(first, root / relative, relative, &parents),
                  is_reportable_change(first, root / relative, relative))
            << relative;
}

// The disk decides only where a path's verdict as a folder differs from its verdict as a file,
// across both files; any depth takes the same way.
TEST(ProjectWatchFixedRules, FolderOrFileAcrossBothFilesAndDepths) {
    const stdfs::path root = test_dir() / "p";
    write_file(root / ".gitignore", "out\ngen/\n");
    write_file(root / ".git/info/exclude", "!out/\n");
    stdfs::create_directories(root / "a/out");
    write_file(root / "b/out", "a file\n");
    stdfs::create_directories(root / "c/gen");
    const RootIgnoreRules rules = ignore_rules(root);
    ParentVerdicts parents;
    for (ParentVerdicts* kept : {static_cast<ParentVerdicts*>(nullptr), &parents}) {
        EXPECT_TRUE(is_reportable_change(rules, root / "a/out", "a/out", kept));
        EXPECT_FALSE(is_reportable_change(rules, root / "b/out", "b/out", kept));
        EXPECT_FALSE(is_reportable_change(rules, root / "c/gen", "c/gen", kept));
        EXPECT_TRUE(is_reportable_change(rules, root / "b/gen", "b/gen", kept)) << "a deleted folder is a file";
    }
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "d/";
    for (const std::string top : {"gen/", "c/gen/", "plain/"})
        for (const std::string tail : {"x.txt", "out"}) {
            const std::string relative = top + deep + tail;
            EXPECT_EQ(is_reportable_change(rules, root / relative, relative, &parents),
                      top == "plain/" && tail != "out")
                << relative;
            EXPECT_EQ(is_reportable_change(rules, root / ("./" + relative), "./" + relative),
                      is_reportable_change(rules, root / relative, relative))
                << relative;
        }
}

}  // namespace
}  // namespace morvellan_server::watch
