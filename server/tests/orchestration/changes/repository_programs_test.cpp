// The program's own git runs against a repository whose configuration names programs: an
// fsmonitor command, hooks, a clean and smudge filter and a textconv driver, each leaving a mark.
// None may run, and every answer is the one a twin repository without that configuration gives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/changes/checkpoint.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::orchestration::changes::checkpoint {
namespace {

namespace fs = std::filesystem;
using morvellan_test::GitFixture;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_script;

constexpr std::string_view kRefused = "This file passes through git's filter mark: accept or revert it with git";

// The working files, without the git folder.
std::map<std::string, std::string> work_files(const fs::path& top) {
    std::map<std::string, std::string> files = morvellan_test::tree_bytes(top);
    std::erase_if(files, [](const auto& file) { return file.first.starts_with(".git/"); });
    return files;
}

std::vector<std::string> marks_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

class RepositoryPrograms : public GitFixture {
protected:
    // The index as the test's own git reads it, which must run none of the programs either.
    std::vector<std::string> quiet_index(const fs::path& top) {
        return morvellan_test::lines_of(
            git_ok(top, {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "ls-files", "-s"}));
    }

    // A script that leaves its mark, then runs `rest`.
    std::string program(const std::string& mark, const std::string& rest) {
        const fs::path script = test_dir() / "programs" / mark;
        write_script(script, "touch '" + (marks_ / mark).string() + "'\n" + rest);
        return script.string();
    }

    // The twin repositories: the same commit and changes, one of them with the programs.
    void make(const std::string& name, bool hooks_path) {
        top_ = repo(name + "-hostile", {{"plain.txt", "one\n"},
                                        {"filtered.f", "raw\n"},
                                        {"shown.t", "text\n"},
                                        {".gitattributes", "*.f filter=mark\n*.t diff=conv\n"}});
        write_file(top_ / "plain.txt", "one\ntwo\n");
        write_file(top_ / "filtered.f", "raw\nedited\n");
        write_file(top_ / "shown.t", "text\nmore\n");
        write_file(top_ / "new.txt", "new\n");
        twin_ = test_dir() / (name + "-plain");
        fs::copy(top_, twin_, fs::copy_options::recursive);

        marks_ = test_dir() / (name + "-marks");
        fs::create_directories(marks_);
        const fs::path hooks = hooks_path ? test_dir() / (name + "-hooks") : top_ / ".git" / "hooks";
        // A reference-transaction hook that fails would fail every ref update.
        for (const std::string hook : {"post-index-change", "reference-transaction", "post-checkout"})
            write_script(hooks / hook, "touch '" + (marks_ / hook).string() + "'\nexit 1\n");
        std::vector<std::vector<std::string>> config{
            {"core.fsmonitor", program("fsmonitor", "exit 1\n")},
            {"filter.mark.clean", program("clean", "cat\n")},
            {"filter.mark.smudge", program("smudge", "cat\n")},
            {"filter.mark.required", "true"},
            {"diff.conv.textconv", program("textconv", "cat \"$1\"\n")},
            {"diff.external", program("external", "exit 0\n")},
            {"core.pager", program("pager", "cat\n")},
        };
        if (hooks_path) config.push_back({"core.hooksPath", hooks.string()});
        for (const auto& pair : config) git_ok(top_, {"config", pair[0], pair[1]});
    }

    fs::path top_, twin_, marks_;
};

TEST_F(RepositoryPrograms, NoneRunsAndTheAnswersAreTheTwinsWithoutThem) {
    for (const bool hooks_path : {true, false}) {
        const std::string name = hooks_path ? "path" : "folder";
        SCOPED_TRACE("hooks in the " + name);
        make(name, hooks_path);
        const std::vector<std::string> turn_paths{"plain.txt", "filtered.f", "shown.t", "new.txt", "turn.txt"};
        struct Answers {
            std::optional<std::vector<workspace::git::GitFileChange>> changes;
            std::optional<std::vector<std::string>> files;
            std::vector<std::string> checkpoints;
            std::optional<types::TurnTrees> trees;
            std::optional<std::vector<workspace::git::TurnFileChange>> turn;
            std::optional<std::string> turn_diff_shown, turn_diff_filtered, file_diff_shown, file_diff_filtered;
            std::map<std::string, std::string> restored;
        };
        auto answer = [&](const fs::path& top) {
            Answers a;
            a.changes = workspace::git::project_changes(top).value_or(std::vector<workspace::git::GitFileChange>{});
            a.files = workspace::git::list_project_files(top).value_or(std::vector<std::string>{"failed"});
            take_checkpoint(top, "chat", "m1");
            a.checkpoints = list_checkpoints(top, "chat");
            // The turn.
            write_file(top / "filtered.f", "raw\nedited\nby the turn\n");
            write_file(top / "shown.t", "text\nmore\nby the turn\n");
            write_file(top / "turn.txt", "turn\n");
            a.trees = snapshot_turn_end(top, "chat", "m1", {"r1"});
            if (a.trees) {
                a.turn = turn_file_changes(top, *a.trees, turn_paths)
                             .value_or(std::vector<workspace::git::TurnFileChange>{});
                a.turn_diff_shown = turn_diff(top, *a.trees, "shown.t").value_or("failed");
                a.turn_diff_filtered = turn_diff(top, *a.trees, "filtered.f").value_or("failed");
            }
            a.file_diff_shown = workspace::git::file_diff(top, "shown.t").value_or("failed");
            a.file_diff_filtered = workspace::git::file_diff(top, "filtered.f").value_or("failed");
            MV_EXPECT_OK(workspace::git::accept_file(top, "plain.txt"));
            MV_EXPECT_OK(workspace::git::revert_file(top, "shown.t"));
            MV_EXPECT_OK(restore_files(top, "chat", "m1"));
            a.restored = work_files(top);
            return a;
        };
        const Answers twin = answer(twin_);
        const std::vector<std::string> index_before = quiet_index(top_);
        const Answers hostile = answer(top_);

        EXPECT_EQ(marks_in(marks_), std::vector<std::string>{}) << "a program of the configuration ran";
        EXPECT_EQ(hostile.changes, twin.changes);
        EXPECT_EQ(hostile.changes->size(), 4u);
        EXPECT_EQ(hostile.files, twin.files);
        EXPECT_EQ(hostile.checkpoints, std::vector<std::string>{"m1"});
        // The same trees: the filtered file is kept as its bytes on disk.
        ASSERT_TRUE(hostile.trees);
        EXPECT_EQ(hostile.trees, twin.trees);
        EXPECT_EQ(hostile.turn, twin.turn);
        EXPECT_EQ(hostile.turn_diff_shown, twin.turn_diff_shown);
        EXPECT_NE(hostile.turn_diff_shown->find("+by the turn"), std::string::npos);
        EXPECT_EQ(hostile.turn_diff_filtered, twin.turn_diff_filtered);
        EXPECT_EQ(hostile.file_diff_shown, twin.file_diff_shown);
        EXPECT_EQ(hostile.file_diff_filtered, twin.file_diff_filtered);
        EXPECT_EQ(hostile.restored, twin.restored);
        EXPECT_EQ(hostile.restored.at("filtered.f"), "raw\nedited\n");

        // The filtered file itself is the user's git's to accept or revert: refused, nothing changes.
        write_file(top_ / "filtered.f", "raw\nagain\n");
        const std::vector<std::string> index_now = quiet_index(top_);
        EXPECT_NE(index_now, index_before) << "plain.txt was accepted";
        EXPECT_EQ(workspace::git::accept_file(top_, "filtered.f").error(), kRefused);
        EXPECT_EQ(workspace::git::revert_file(top_, "filtered.f").error(), kRefused);
        EXPECT_EQ(quiet_index(top_), index_now);
        EXPECT_EQ(read_file(top_ / "filtered.f"), "raw\nagain\n");
        EXPECT_EQ(marks_in(marks_), std::vector<std::string>{}) << "a program of the configuration ran";
    }
}

// A file the user's git stored through its clean filter, unchanged since: the checkpoint keeps
// its bytes on disk, which the restore puts back.
TEST_F(RepositoryPrograms, ACleanedFileComesBackAsItsBytes) {
    top_ = repo("cleaned", {{"kept.txt", "k\n"}, {".gitattributes", "*.f filter=mark\n"}});
    marks_ = test_dir() / "cleaned-marks";
    fs::create_directories(marks_);
    git_ok(top_, {"config", "filter.mark.clean", "sed s/raw/CLEAN/"});
    write_file(top_ / "a.f", "raw\n");
    // Older than the index, so that git trusts the entry's stat and reads the file no more.
    fs::last_write_time(top_ / "a.f", fs::file_time_type::clock::now() - std::chrono::minutes(1));
    commit_all(top_);
    ASSERT_EQ(git_ok(top_, {"cat-file", "-p", "HEAD:a.f"}), "CLEAN\n");
    git_ok(top_, {"config", "filter.mark.clean", program("clean", "sed s/raw/CLEAN/\n")});
    git_ok(top_, {"config", "filter.mark.smudge", program("smudge", "cat\n")});

    take_checkpoint(top_, "chat", "m1");
    write_file(top_ / "a.f", "raw\nby the turn\n");
    MV_ASSERT_OK(restore_files(top_, "chat", "m1"));
    EXPECT_EQ(read_file(top_ / "a.f"), "raw\n");
    EXPECT_EQ(marks_in(marks_), std::vector<std::string>{});
}

// The drivers' names are kept between runs: a driver added to the configuration, or to a file it
// includes, is still seen at the next run.
TEST_F(RepositoryPrograms, ADriverAddedLaterIsOffAtTheNextRun) {
    top_ = repo("late", {{"a.f", "a\n"}, {"b.g", "b\n"}, {".gitattributes", "*.f filter=late\n*.g filter=included\n"}});
    marks_ = test_dir() / "late-marks";
    fs::create_directories(marks_);
    const fs::path included = test_dir() / "late-included.cfg";
    git_ok(top_, {"config", "include.path", included.string()});
    write_file(top_ / "a.f", "a\nmore\n");
    write_file(top_ / "b.g", "b\nmore\n");
    const auto changes = workspace::git::project_changes(top_);
    MV_ASSERT_OK(changes);
    ASSERT_EQ(changes->size(), 2u);

    write_file(included, "[filter \"included\"]\n\tclean = " + program("included", "cat\n") + "\n");
    EXPECT_EQ(workspace::git::project_changes(top_).value_or(std::vector<workspace::git::GitFileChange>{}), *changes);
    EXPECT_EQ(workspace::git::accept_file(top_, "b.g").error(),
              "This file passes through git's filter included: accept or revert it with git");
    git_ok(top_, {"config", "filter.late.clean", program("late", "cat\n")});
    EXPECT_EQ(workspace::git::project_changes(top_).value_or(std::vector<workspace::git::GitFileChange>{}), *changes);
    MV_EXPECT_OK(snapshot_worktree(top_));
    EXPECT_EQ(marks_in(marks_), std::vector<std::string>{}) << "a driver added later ran";
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes::checkpoint
