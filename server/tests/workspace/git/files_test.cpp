#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::workspace::git {
namespace {

namespace fs = std::filesystem;
using morvellan_test::GitFixture;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::tree_bytes;
using morvellan_test::write_file;

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

class WorkspaceLiteral : public GitFixture {};

// A name that reads as a pattern names that file alone: every other index line, the other files
// and their bytes stay as they were.
TEST_F(WorkspaceLiteral, PatternNamesAreThemselves) {
    for (const std::string name : {"*", ":(glob)*", "-x", "line\nfeed", "\xff"}) {
        for (const std::string tracked : {"untracked", "tracked"}) {
            SCOPED_TRACE(name + " " + tracked);
            const fs::path top = repo("r" + std::to_string(std::hash<std::string>()(name + tracked)),
                                      {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
            if (tracked == "tracked") {
                write_file(top / name, "old\n");
                commit_all(top);
            }
            write_file(top / "a.txt", "a changed\n");
            write_file(top / "other.txt", "other\n");
            write_file(top / name, "mine\n");
            const auto others = [&] {
                std::vector<std::string> lines;
                for (const std::string& line : index_lines(top)) {
                    if (!line.ends_with("\t" + name) && line.find("\"") == std::string::npos) lines.push_back(line);
                }
                auto files = tree_bytes(top);
                for (auto it = files.begin(); it != files.end();) {
                    it = it->first == name || it->first.starts_with(".git/") ? files.erase(it) : std::next(it);
                }
                return std::make_pair(lines, files);
            };
            const auto before = others();

            auto listed = list_project_files(top);
            MV_ASSERT_OK(listed);
            EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());
            auto diff = file_diff(top, name);
            MV_ASSERT_OK(diff);
            EXPECT_NE(diff->find("+mine"), std::string::npos) << *diff;
            EXPECT_EQ(diff->find("a changed"), std::string::npos) << *diff;
            EXPECT_EQ(diff->find("other"), std::string::npos) << *diff;

            MV_ASSERT_OK(accept_file(top, name));
            EXPECT_EQ(git_ok(top, {"cat-file", "blob", ":" + name}), "mine\n");
            EXPECT_EQ(others(), before);

            MV_ASSERT_OK(revert_file(top, name));
            EXPECT_EQ(present(top / name) ? read_file(top / name) : "none", tracked == "tracked" ? "old\n" : "none");
            EXPECT_EQ(others(), before);
        }
    }
}

class WorkspaceOutside : public GitFixture {};

TEST_F(WorkspaceOutside, RefusedBeforeGitRuns) {
    const fs::path top = repo("top", {{"src/a.txt", "a\n"}});
    const fs::path away = test_dir() / "away";
    write_file(away / "x", "secret\n");
    write_file(test_dir() / "x", "outer\n");
    fs::create_symlink(away, top / "link");
    fs::create_symlink(away, top / "src" / "deep");
    write_file(top / "src/a.txt", "changed\n");
    const auto index = index_lines(top);
    for (const std::string& path : std::vector<std::string>{
             "../x", (away / "x").string(), "link/x", "src/deep/x", "link/new/x", ".", "./src/a.txt", "src/./a.txt",
             "src/../src/a.txt", "src/..", "", std::string("src/a.txt\0x", 11)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(accept_file(top, path).error(), "Path is outside the project");
        EXPECT_EQ(revert_file(top, path).error(), "Path is outside the project");
        EXPECT_EQ(file_diff(top, path).error(), "Path is outside the project");
    }
    EXPECT_EQ(index_lines(top), index);
    EXPECT_EQ(read_file(top / "src/a.txt"), "changed\n");
    EXPECT_EQ(read_file(away / "x"), "secret\n");
    EXPECT_EQ(read_file(test_dir() / "x"), "outer\n");
    // A folder of the project that does not exist yet is inside.
    const auto inside = file_diff(top, "new/deeper/x");
    EXPECT_TRUE(inside || inside.error() != "Path is outside the project");
}

// Git works on a link itself, so a link that points outside is the project's own entry.
TEST_F(WorkspaceOutside, ALinkToOutsideIsALink) {
    const fs::path top = repo("top");
    fs::create_symlink("/etc", top / "etc");
    commit_all(top);
    fs::remove(top / "etc");
    fs::create_symlink("/usr", top / "etc");
    fs::create_symlink("/etc/hostname", top / "host");

    auto diff = file_diff(top, "etc");
    MV_ASSERT_OK(diff);
    EXPECT_NE(diff->find("-/etc\n\\ No newline at end of file\n+/usr"), std::string::npos) << *diff;
    auto untracked = file_diff(top, "host");
    MV_ASSERT_OK(untracked);
    EXPECT_NE(untracked->find("+/etc/hostname"), std::string::npos) << *untracked;

    MV_ASSERT_OK(accept_file(top, "etc"));
    EXPECT_EQ(git_ok(top, {"cat-file", "blob", ":etc"}), "/usr");
    MV_ASSERT_OK(revert_file(top, "etc"));
    EXPECT_EQ(fs::read_symlink(top / "etc"), "/etc");
    EXPECT_EQ(git_ok(top, {"cat-file", "blob", ":etc"}), "/etc");
    MV_ASSERT_OK(revert_file(top, "host"));
    EXPECT_FALSE(present(top / "host"));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
}

class WorkspaceRevert : public GitFixture {};

TEST_F(WorkspaceRevert, EachKindOfChange) {
    struct Case {
        std::string name;
        bool commits;
        std::function<void(GitFixture&, const fs::path&)> make;
        std::string path;
        std::string error;     // empty: succeeds
        std::string on_disk;   // "none": no file
        std::string in_index;  // `git ls-files -s -- path` is empty for "none"
    };
    const std::vector<Case> cases = {
        {"untracked", true, [](GitFixture&, const fs::path& t) { write_file(t / "n.txt", "n\n"); }, "n.txt", "", "none",
         "none"},
        {"modified, also staged", true,
         [](GitFixture& f, const fs::path& t) {
             write_file(t / "a.txt", "staged\n");
             f.git_ok(t, {"add", "a.txt"});
             write_file(t / "a.txt", "more\n");
         },
         "a.txt", "", "a\n", "a"},
        {"deleted", true, [](GitFixture&, const fs::path& t) { fs::remove(t / "a.txt"); }, "a.txt", "", "a\n", "a"},
        {"staged new", true,
         [](GitFixture& f, const fs::path& t) {
             write_file(t / "n.txt", "n\n");
             f.git_ok(t, {"add", "n.txt"});
         },
         "n.txt", "", "none", "none"},
        {"staged new without commits", false,
         [](GitFixture& f, const fs::path& t) {
             write_file(t / "n.txt", "n\n");
             f.git_ok(t, {"add", "n.txt"});
         },
         "n.txt", "", "none", "none"},
        {"untracked and missing", true, [](GitFixture&, const fs::path&) {}, "nope.txt",
         "nope.txt: No such file or directory (os error 2)", "none", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = repo("r" + std::to_string(&c - cases.data()),
                                  c.commits ? std::map<std::string, std::string>{{"a.txt", "a\n"}, {"b.txt", "b\n"}}
                                            : std::map<std::string, std::string>{});
        if (c.commits) write_file(top / "b.txt", "b changed\n");
        c.make(*this, top);
        const Status reverted = revert_file(top, c.path);
        EXPECT_EQ(reverted ? "" : reverted.error(), c.error);
        EXPECT_EQ(present(top / c.path) ? read_file(top / c.path) : "none", c.on_disk);
        const std::string listed = git_ok(top, {"ls-files", "-s", "--", c.path});
        EXPECT_EQ(listed.empty() ? "none" : git_ok(top, {"cat-file", "blob", ":" + c.path}).substr(0, 1), c.in_index);
        if (c.commits) {
            EXPECT_EQ(read_file(top / "b.txt"), "b changed\n");
        }
    }
}

// The index lacks all of these, yet git lists none as untracked: each is refused and every file
// keeps its bytes, the git folders' too.
TEST_F(WorkspaceRevert, OnlyWhatGitListsAsUntrackedIsDeleted) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}, {".gitignore", "*.log\n"}});
    git_ok(top, {"init", "-q", "-b", "main", "sub"});
    write_file(top / "sub" / "s.txt", "sub\n");
    commit_all(top / "sub");
    commit_all(top);  // the folder goes in as the submodule's commit
    write_file(top / "sub" / "s.txt", "sub edited\n");
    git_ok(top, {"init", "-q", "-b", "main", "nested"});
    write_file(top / "nested" / "n.txt", "nested\n");
    commit_all(top / "nested");
    fs::create_directory_symlink(".git", top / "gl");
    write_file(top / "x.log", "ignored\n");
    write_file(top / "new.txt", "new\n");
    const auto before = tree_bytes(top);
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {".git/HEAD", kInGitFolder},       {".git/index", kInGitFolder},    {"gl/HEAD", kInGitFolder},
        {"sub/s.txt", kInOtherRepository}, {"sub/.git/HEAD", kInGitFolder}, {"nested/n.txt", kInOtherRepository},
        {"nested", kInOtherRepository},    {"x.log", kNotUntracked},
    };
    for (const auto& [path, text] : cases) EXPECT_EQ(revert_file(top, path).error(), text) << path;
    EXPECT_EQ(tree_bytes(top), before);
    MV_ASSERT_OK(revert_file(top, "new.txt"));
    EXPECT_FALSE(present(top / "new.txt"));
}

// Outside any repository git cannot say the file is untracked: nothing may be deleted.
TEST_F(WorkspaceRevert, OutsideARepositoryKeepsTheFile) {
    const fs::path plain = test_dir() / "plain";
    write_file(plain / "notes.txt", "keep me\n");
    const Status reverted = revert_file(plain, "notes.txt");
    ASSERT_FALSE(reverted);
    EXPECT_NE(reverted.error().find("not a git repository"), std::string::npos) << reverted.error();
    EXPECT_EQ(read_file(plain / "notes.txt"), "keep me\n");
}

class WorkspaceDiff : public GitFixture {};

TEST_F(WorkspaceDiff, AgainstHeadOrNothing) {
    struct Case {
        std::string name;
        bool commits;
        std::function<void(GitFixture&, const fs::path&)> make;
        std::string path;
        std::vector<std::string> in_order;  // parts of the diff, in this order
    };
    const std::vector<Case> cases = {
        {"modified against HEAD",
         true,
         [](GitFixture& f, const fs::path& t) {
             write_file(t / "a.txt", "staged\n");
             f.git_ok(t, {"add", "a.txt"});
             write_file(t / "a.txt", "worktree\n");
         },
         "a.txt",
         {"--- a/a.txt", "-a", "+worktree"}},
        {"untracked: every line added",
         true,
         [](GitFixture&, const fs::path& t) { write_file(t / "n.txt", "1\n2\n"); },
         "n.txt",
         {"new file mode", "--- /dev/null", "+++ b/n.txt", "+1\n+2\n"}},
        {"no commits: staged then unstaged",
         false,
         [](GitFixture& f, const fs::path& t) {
             write_file(t / "n.txt", "1\n");
             f.git_ok(t, {"add", "n.txt"});
             write_file(t / "n.txt", "1\n2\n");
         },
         "n.txt",
         {"new file mode", "+1\n", "diff --git", " 1\n+2\n"}},
        {"unchanged", true, [](GitFixture&, const fs::path&) {}, "a.txt", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = repo(
            "r" + std::to_string(&c - cases.data()),
            c.commits ? std::map<std::string, std::string>{{"a.txt", "a\n"}} : std::map<std::string, std::string>{});
        c.make(*this, top);
        auto diff = file_diff(top, c.path);
        MV_ASSERT_OK(diff);
        std::size_t at = 0;
        for (const std::string& part : c.in_order) {
            at = diff->find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in\n" << *diff;
        }
        if (c.in_order.empty()) {
            EXPECT_EQ(*diff, "");
        }
    }
    const fs::path top = repo("accepting");
    fs::remove(top / "a.txt");
    MV_ASSERT_OK(accept_file(top, "a.txt"));
    EXPECT_EQ(git_ok(top, {"status", "--porcelain"}), "D  a.txt\n");
}

}  // namespace
}  // namespace morvellan_server::workspace::git
