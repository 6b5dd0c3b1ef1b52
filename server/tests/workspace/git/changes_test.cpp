#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/peak_memory.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/host/command_path.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::workspace::git {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::write_file;

// One line per change: "<path> <status> +<additions> -<deletions>" and " staged" when staged.
std::vector<std::string> shown(const Result<std::vector<GitFileChange>>& changes) {
    if (!changes) return {"error: " + changes.error()};
    std::vector<std::string> lines;
    for (const GitFileChange& c : *changes) {
        lines.push_back(c.path + " " + c.status + " +" + std::to_string(c.additions) + " -" +
                        std::to_string(c.deletions) + (c.staged ? " staged" : ""));
    }
    return lines;
}

class WorkspaceChanges : public morvellan_test::GitFixture {};

TEST_F(WorkspaceChanges, ListsWhatGitSeesWithItsCounts) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> committed;  // none: a repository without commits
        std::function<void(GitFixture&, const fs::path&)> change;
        std::vector<std::string> expected;
    };
    const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    const std::vector<Case> cases = {
        {"clean", {{"a.txt", "a\n"}}, [](GitFixture&, const fs::path&) {}, {}},
        {"unstaged, staged, staged then deleted",
         {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}},
         [](GitFixture& f, const fs::path& top) {
             write_file(top / "a.txt", "a\nmore\n");
             write_file(top / "b.txt", "B\n");
             f.git_ok(top, {"add", "b.txt"});
             write_file(top / "c.txt", "C\n");
             f.git_ok(top, {"add", "c.txt"});
             fs::remove(top / "c.txt");
         },
         {"a.txt modified +1 -0", "b.txt modified +1 -1 staged", "c.txt modified +0 -1 staged"}},
        {"deleted and added",
         {{"a.txt", "a\nb\n"}},
         [](GitFixture& f, const fs::path& top) {
             fs::remove(top / "a.txt");
             write_file(top / "n.txt", "n\n");
             f.git_ok(top, {"add", "n.txt"});
         },
         {"a.txt deleted +0 -2", "n.txt added +1 -0 staged"}},
        {"no commits: the staged and the unstaged side summed",
         {},
         [](GitFixture& f, const fs::path& top) {
             write_file(top / "n.txt", "1\n2\n");
             f.git_ok(top, {"add", "n.txt"});
             write_file(top / "n.txt", "1\n2\n3\n");
         },
         {"n.txt added +3 -0 staged"}},
        {"a staged rename with edits",
         {{"old.txt", ten}},
         [&](GitFixture& f, const fs::path& top) {
             f.git_ok(top, {"mv", "old.txt", "new.txt"});
             write_file(top / "new.txt", ten.substr(0, ten.size() - 3) + "X\n");
             f.git_ok(top, {"add", "new.txt"});
         },
         {"new.txt renamed +1 -1 staged"}},
        {"a binary file is not counted by lines",
         {{"bin", std::string("\0\1\2", 3)}},
         [](GitFixture&, const fs::path& top) { write_file(top / "bin", std::string("\0\3\4", 3)); },
         {"bin modified +0 -0"}},
        {"untracked: ended, unended, NUL, empty, a link, an embedded repository",
         {{"a.txt", "a\n"}},
         [](GitFixture& f, const fs::path& top) {
             write_file(top / "ended.txt", "1\n2\n3\n");
             write_file(top / "unended.txt", "1\n2\n3");
             write_file(top / "nul.txt", std::string("1\n\0\n", 4));
             write_file(top / "empty.txt", "");
             fs::create_symlink("ended.txt", top / "link");
             f.git_ok(top, {"init", "-q", "inner"});
             write_file(top / "inner" / "x", "x\n");
         },
         {"empty.txt untracked +0 -0", "ended.txt untracked +3 -0", "inner/ untracked +0 -0", "link untracked +1 -0",
          "nul.txt untracked +0 -0", "unended.txt untracked +3 -0"}},
        {"odd names are themselves",
         {{"a.txt", "a\n"}},
         [](GitFixture&, const fs::path& top) {
             for (const char* name : {"-x", "*", ":(glob)*", "line\nfeed", "\xff"}) write_file(top / name, "1\n2\n");
         },
         {"* untracked +2 -0", "-x untracked +2 -0", ":(glob)* untracked +2 -0", "line\nfeed untracked +2 -0",
          "\xff untracked +2 -0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = repo("r" + std::to_string(&c - cases.data()), c.committed);
        c.change(*this, top);
        EXPECT_EQ(shown(project_changes(top)), c.expected);
    }
}

TEST_F(WorkspaceChanges, AMovedSubmodule) {
    const fs::path source = repo("source", {{"x", "x\n"}});
    const fs::path top = repo("top");
    git_ok(top, {"-c", "protocol.file.allow=always", "submodule", "-q", "add", source.string(), "sub"});
    commit_all(top);
    git_ok(top, {"mv", "sub", "moved"});
    EXPECT_EQ(shown(project_changes(top)),
              (std::vector<std::string>{".gitmodules modified +1 -1 staged", "moved renamed +0 -0 staged"}));
}

class WorkspaceSubfolder : public morvellan_test::GitFixture {};

// The project is `proj` inside a repository; its sibling folder changes too.
TEST_F(WorkspaceSubfolder, PathsAreTheProjectsAndSiblingsAbsent) {
    const fs::path top = repo("top", {{"proj/src/a.txt", "a\n"},
                                      {"proj/b.txt", "b\n"},
                                      {"proj/gone.txt", "g\n"},
                                      {"sibling/c.txt", "c\n"},
                                      {"top.txt", "t\n"}});
    const fs::path proj = top / "proj";
    for (const char* name : {"proj/src/a.txt", "sibling/c.txt", "top.txt"}) write_file(top / name, "changed\nx\n");
    write_file(top / "proj/b.txt", "B\n");
    git_ok(top, {"add", "proj/b.txt"});
    fs::remove(top / "proj/gone.txt");
    write_file(top / "proj/new.txt", "1\n");
    write_file(top / "sibling/new.txt", "1\n");
    EXPECT_EQ(shown(project_changes(proj)),
              (std::vector<std::string>{"b.txt modified +1 -1 staged", "gone.txt deleted +0 -1",
                                        "new.txt untracked +1 -0", "src/a.txt modified +2 -1"}));
    auto files = list_project_files(proj);
    MV_ASSERT_OK(files);
    std::sort(files->begin(), files->end());
    EXPECT_EQ(*files, (std::vector<std::string>{"b.txt", "gone.txt", "new.txt", "src/a.txt"}));
    EXPECT_EQ(current_branch(proj), "main");
}

// White space at either end of a folder's name is part of the project's prefix.
TEST_F(WorkspaceSubfolder, AFolderNamedWithSpacesAtItsEnds) {
    const fs::path top = repo("spaced", {{" lead/a.txt", "a\n"}, {"tail /b.txt", "b\n"}, {"lead/c.txt", "c\n"}});
    for (const char* name : {" lead/a.txt", "tail /b.txt", "lead/c.txt"}) write_file(top / name, "changed\nx\n");
    EXPECT_EQ(shown(project_changes(top / " lead")), (std::vector<std::string>{"a.txt modified +2 -1"}));
    EXPECT_EQ(shown(project_changes(top / "tail ")), (std::vector<std::string>{"b.txt modified +2 -1"}));
}

// Accept, revert and diff of `src/a.txt` in each state touch that file alone.
TEST_F(WorkspaceSubfolder, FileOperationsTouchThatFileOnly) {
    struct Case {
        std::string state;
        std::function<void(GitFixture&, const fs::path&)> make;
        std::string reverted;  // its bytes after the revert; "none": gone
        bool in_index_after_revert;
    };
    const std::vector<Case> cases = {
        {"modified", [](GitFixture&, const fs::path& p) { write_file(p / "src/a.txt", "changed\n"); }, "a\n", true},
        {"deleted", [](GitFixture&, const fs::path& p) { fs::remove(p / "src/a.txt"); }, "a\n", true},
        {"staged new",
         [](GitFixture& f, const fs::path& p) {
             fs::remove(p / "src/a.txt");
             f.git_ok(p, {"rm", "-q", "--cached", "src/a.txt"});
             f.git_ok(p, {"commit", "-q", "-m", "without"});
             write_file(p / "src/a.txt", "new\n");
             f.git_ok(p, {"add", "src/a.txt"});
         },
         "none", false},
        {"untracked",
         [](GitFixture& f, const fs::path& p) {
             f.git_ok(p, {"rm", "-q", "--cached", "src/a.txt"});
             f.git_ok(p, {"commit", "-q", "-m", "without"});
         },
         "none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const fs::path top = repo("t" + std::to_string(&c - cases.data()),
                                  {{"proj/src/a.txt", "a\n"}, {"src/a.txt", "outer\n"}, {"sibling/src/a.txt", "s\n"}});
        const fs::path proj = top / "proj";
        c.make(*this, proj);
        write_file(top / "src/a.txt", "outer changed\n");
        const auto others = [&] {
            std::vector<std::string> lines;
            for (const std::string& line : index_lines(top)) {
                if (line.find("proj/src/a.txt") == std::string::npos) lines.push_back(line);
            }
            return std::make_pair(lines, read_file(top / "src/a.txt"));
        };
        const auto before = others();

        auto diff = file_diff(proj, "src/a.txt");
        MV_ASSERT_OK(diff);
        EXPECT_NE(diff->find("src/a.txt"), std::string::npos) << *diff;
        EXPECT_EQ(diff->find("outer"), std::string::npos) << *diff;
        EXPECT_EQ(diff->find("sibling"), std::string::npos) << *diff;

        MV_ASSERT_OK(revert_file(proj, "src/a.txt"));
        EXPECT_EQ(fs::exists(fs::symlink_status(proj / "src/a.txt")) ? read_file(proj / "src/a.txt") : "none",
                  c.reverted);
        EXPECT_EQ(git_ok(top, {"ls-files", "--", "proj/src/a.txt"}).empty(), !c.in_index_after_revert);
        EXPECT_EQ(others(), before);
        EXPECT_EQ(shown(project_changes(proj)), std::vector<std::string>{});

        write_file(proj / "src/a.txt", "accepted\n");
        MV_ASSERT_OK(accept_file(proj, "src/a.txt"));
        EXPECT_EQ(git_ok(top, {"show", ":proj/src/a.txt"}), "accepted\n");
        EXPECT_EQ(others(), before);
    }
}

class WorkspaceCounting : public morvellan_test::GitFixture {};

TEST_F(WorkspaceCounting, EntriesThatAreNoPlainFile) {
    const fs::path dir = test_dir() / "count";
    fs::create_directories(dir);
    write_file(dir / "three.txt", "1\n2\n3\n");
    fs::create_symlink(dir / "three.txt", dir / "to-text");
    fs::create_symlink("/dev/zero", dir / "to-zero");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        const int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ASSERT_EQ(::pwrite(fd, "x\n", 2, (off_t{2} << 30) - 2), 2);
        ::close(fd);
    }
    std::string large;
    for (int i = 0; i < 300'000; ++i) large += "line\n";
    write_file(dir / "large.txt", large);
    const std::size_t memory_before = morvellan_test::peak_memory();
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"three.txt", 3}, {"to-text", 1},         {"to-zero", 1}, {"fifo", 0},
        {"sparse", 0},    {"large.txt", 300'000}, {"missing", 0}, {".", 0},
    };
    for (const auto& [name, lines] : cases) EXPECT_EQ(untracked_lines(dir / name), lines) << name;
    EXPECT_LT(morvellan_test::peak_memory(), memory_before + (64u << 20));
}

TEST_F(WorkspaceCounting, NotReadAgainUntilSizeOrTimeChanges) {
    const fs::path file = test_dir() / "counted.txt";
    write_file(file, "1\n2\n3\n");
    EXPECT_EQ(untracked_lines(file), 3u);
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    const auto set_time = [&](long seconds_later) {
        timespec times[2] = {first.st_atim, first.st_mtim};
        times[1].tv_sec += seconds_later;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // Same size and time: the stored count stands.
    write_file(file, "1\n2\n\n\n");
    set_time(0);
    EXPECT_EQ(untracked_lines(file), 3u);
    set_time(1);
    EXPECT_EQ(untracked_lines(file), 4u);
    write_file(file, "1\n2\n\n\n5\n");
    set_time(1);
    EXPECT_EQ(untracked_lines(file), 5u);
}

TEST_F(WorkspaceCounting, EightThreadsAtOnce) {
    const fs::path dir = test_dir() / "many";
    std::vector<std::uint32_t> expected;
    for (int i = 0; i < 64; ++i) {
        write_file(dir / std::to_string(i), std::string(static_cast<std::size_t>(i), '\n'));
        expected.push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::vector<std::uint32_t>> seen(8);
    std::vector<std::thread> workers;
    for (auto& counts : seen) {
        workers.emplace_back([&] {
            for (int round = 0; round < 4; ++round) {
                counts.clear();
                for (int i = 0; i < 64; ++i) counts.push_back(untracked_lines(dir / std::to_string(i)));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (const auto& counts : seen) EXPECT_EQ(counts, expected);
}

class WorkspaceErrors : public morvellan_test::GitFixture {};

TEST_F(WorkspaceErrors, OutsideAnyRepository) {
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", test_dir().parent_path().string());
    const fs::path plain = test_dir() / "plain";
    write_file(plain / "a.txt", "a\n");
    EXPECT_EQ(shown(project_changes(plain)), std::vector<std::string>{});
    auto files = list_project_files(plain);
    MV_ASSERT_OK(files);
    EXPECT_TRUE(files->empty());
    EXPECT_EQ(current_branch(plain), std::nullopt);
}

TEST_F(WorkspaceErrors, NoGitOnPath) {
    const fs::path top = repo("top");
    write_file(top / "a.txt", "changed\n");
    write_file(top / "new.txt", "new\n");
    const fs::path empty = test_dir() / "no-git";
    fs::create_directories(empty);
    // The command PATH is kept for a few seconds; wait until it is the one set here.
    const auto wait_for_path = [](const std::function<bool(const std::string&)>& wanted) {
        for (int i = 0; i < 1000 && !wanted(system::host::command_path().value_or("")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return wanted(system::host::command_path().value_or(""));
    };
    {
        ScopedEnv path("PATH", empty.string());
        ASSERT_TRUE(wait_for_path([&](const std::string& p) { return p == empty.string(); }));
        EXPECT_EQ(shown(project_changes(top)), std::vector<std::string>{});
        auto files = list_project_files(top);
        MV_EXPECT_OK(files);
        EXPECT_TRUE(files && files->empty());
        EXPECT_EQ(current_branch(top), std::nullopt);
        const std::string failed = "Failed to run git: No such file or directory (os error 2)";
        EXPECT_EQ(run_git(top, {"status"}).error(), failed);
        EXPECT_EQ(accept_file(top, "a.txt").error(), failed);
        EXPECT_EQ(file_diff(top, "new.txt").error(), failed);
        EXPECT_EQ(revert_file(top, "new.txt").error(), failed);
        EXPECT_EQ(revert_file(top, "a.txt").error(), failed);
        EXPECT_EQ(read_file(top / "new.txt"), "new\n");
        EXPECT_EQ(read_file(top / "a.txt"), "changed\n");
    }
    // The next tests find git again.
    EXPECT_TRUE(wait_for_path([&](const std::string& p) { return p != empty.string(); }));
}

TEST_F(WorkspaceErrors, ExactTexts) {
    const fs::path top = repo("top");
    write_file(top / "a.txt", "changed\n");
    EXPECT_EQ(run_git(top, {"rev-parse", "--verify", "-q", "nope"}).error(), "git rev-parse --verify -q nope: ");
    EXPECT_EQ(run_git(top, {"cat-file", "-e", "HEAD:nope"}).error(),
              "git cat-file -e HEAD:nope: fatal: path 'nope' does not exist in 'HEAD'");
    write_file(top / ".git/index", "garbage\n");
    const std::string corrupt = "fatal: .git/index: index file smaller than expected";
    EXPECT_EQ(list_project_files(top).error(), "git ls-files -z --cached --others --exclude-standard: " + corrupt);
    EXPECT_EQ(project_changes(top).error(), "git status: " + corrupt);
    EXPECT_EQ(current_branch(top), "main");
}

}  // namespace
}  // namespace morvellan_server::workspace::git
