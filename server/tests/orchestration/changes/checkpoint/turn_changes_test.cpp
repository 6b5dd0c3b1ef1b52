#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.h"
#include "orchestration/changes/checkpoint.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/command_path.h"
#include "system/host/path.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::orchestration::changes::checkpoint {
namespace {

namespace fs = std::filesystem;
using morvellan_test::GitFixture;
using morvellan_test::read_file;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using workspace::git::FileChangeState;
using workspace::git::TurnFileChange;

constexpr auto U = FileChangeState::Uncommitted, C = FileChangeState::Committed, R = FileChangeState::Reverted,
               D = FileChangeState::Deleted, N = FileChangeState::Unchanged;

class TurnChanges : public GitFixture {
public:
    types::TurnTrees snapshot_around(const fs::path& project, const std::function<void()>& turn) {
        auto before = snapshot_worktree(project);
        turn();
        auto after = snapshot_worktree(project);
        EXPECT_TRUE(before && after);
        return {before.value_or(""), after.value_or("")};
    }
    // Commits the project's files given, from the project's folder.
    void commit(const fs::path& project, const std::vector<std::string>& paths) {
        std::vector<std::string> add{"add", "--"};
        add.insert(add.end(), paths.begin(), paths.end());
        git_ok(project, add);
        git_ok(project, {"commit", "-q", "-m", "later"});
    }
};

struct Expect {
    std::string path;
    std::uint32_t additions, deletions;
    FileChangeState state;
};

std::vector<TurnFileChange> expected(const std::vector<Expect>& rows) {
    std::vector<TurnFileChange> out;
    for (const Expect& e : rows) out.push_back({e.path, e.additions, e.deletions, e.state});
    return out;
}

// Every state and rule order: the same files in a top-level project and in subfolder projects,
// one of them named with a leading space.
TEST_F(TurnChanges, EveryStateTheSameInATopLevelAndASubfolderProject) {
    for (const std::string sub : {"", "sub/inner", " lead/inner"}) {
        SCOPED_TRACE("project at '" + sub + "'");
        const fs::path top = repo("repo-" + std::to_string(sub.size()), {{"outside.txt", "o\n"}});
        const fs::path project = sub.empty() ? top : top / sub;
        const std::map<std::string, std::string> base = {
            {"keep.txt", "k\n"},  {"mod.txt", "a\n"},  {"del.txt", "x\ny\n"},    {"committed.txt", "c\n"},
            {"again.txt", "g\n"}, {"back.txt", "b\n"}, {"back-head.txt", "h\n"},
        };
        for (const auto& [path, bytes] : base) write_file(project / path, bytes);
        commit_all(top);
        const types::TurnTrees turn = snapshot_around(project, [&] {
            write_file(project / "mod.txt", "a\nb\n");
            fs::remove(project / "del.txt");
            write_file(project / "new.txt", "n\n");
            write_file(project / "new-gone.txt", "n\n");
            write_file(project / "committed.txt", "c2\n");
            write_file(project / "again.txt", "g2\n");
            write_file(project / "back.txt", "b2\n");
            write_file(project / "back-head.txt", "h2\n");
            write_file(project / "bin.dat", std::string("\0\1\2", 3));
            write_file(top / "outside.txt", "o2\n");
        });
        // Since the turn: some committed, some changed again or put back.
        commit(project, {"committed.txt", "again.txt", "back-head.txt"});
        write_file(project / "again.txt", "g3\n");
        write_file(project / "back.txt", "b\n");
        write_file(project / "back-head.txt", "h\n");
        commit(project, {"back-head.txt"});
        fs::remove(project / "new-gone.txt");
        write_file(project / "del.txt", "x\ny\n");
        write_file(project / "keep.txt", "changed since\n");

        std::vector<std::string> paths = {
            "mod.txt",       "del.txt", "new.txt",  "new-gone.txt", "committed.txt", "again.txt",   "back.txt",
            "back-head.txt", "bin.dat", "keep.txt", "mod.txt",      "sub\\mod.txt",  "nowhere.txt",
        };
        std::vector<Expect> want = {
            {"mod.txt", 1, 0, U},       {"del.txt", 0, 2, D},   {"new.txt", 1, 0, U},  {"new-gone.txt", 1, 0, D},
            {"committed.txt", 1, 1, C}, {"again.txt", 1, 1, U}, {"back.txt", 1, 1, R}, {"back-head.txt", 1, 1, R},
            {"bin.dat", 0, 0, U},       {"keep.txt", 0, 0, N},  {"mod.txt", 1, 0, U},  {"sub\\mod.txt", 0, 0, N},
            {"nowhere.txt", 0, 0, N},
        };
        // Inside the repository, outside the project: the turn changed it, the view does not see it.
        if (!sub.empty()) {
            paths.push_back("../../outside.txt");
            want.push_back({"../../outside.txt", 0, 0, N});
        }
        auto changes = turn_file_changes(project, turn, paths);
        MV_ASSERT_OK(changes);
        EXPECT_EQ(*changes, expected(want));
        // The written form the view reads.
        EXPECT_EQ(json::to_text((*changes)[6]),
                  R"({"path":"back.txt","additions":1,"deletions":1,"state":"reverted"})");

        // The diff: trimmed, relative to the project; nothing for an unchanged or outside path.
        auto diff = turn_diff(project, turn, "mod.txt");
        MV_ASSERT_OK(diff);
        EXPECT_TRUE(diff->starts_with("diff --git a/mod.txt b/mod.txt")) << *diff;
        EXPECT_TRUE(diff->ends_with("\n a\n+b")) << *diff;
        EXPECT_EQ(turn_diff(project, turn, "keep.txt").value_or("?"), "");
        if (!sub.empty()) {
            EXPECT_EQ(turn_diff(project, turn, "../../outside.txt").value_or("?"), "");
        }
    }
}

TEST_F(TurnChanges, TreeIdsAreCheckedBeforeGitAndAMissingTreeFailsEvenAnEmptyList) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}});
    const types::TurnTrees turn = snapshot_around(top, [&] { write_file(top / "a.txt", "b\n"); });
    const fs::path made = test_dir() / "made-by-git";
    const std::string option = "--output=" + made.string();
    struct Row {
        types::TurnTrees turn;
        std::string error;
    };
    const std::string missing(40, '1');
    const Row rows[] = {
        {{option, turn.after}, "Not a tree id: " + option},
        {{turn.before, option}, "Not a tree id: " + option},
        {{turn.before.substr(0, 39), turn.after}, "Not a tree id: " + turn.before.substr(0, 39)},
        {{turn.before + "0", turn.after}, "Not a tree id: " + turn.before + "0"},
        {{std::string(39, 'a') + "g", turn.after}, "Not a tree id: " + std::string(39, 'a') + "g"},
        {{missing, turn.after},
         "git diff-tree -r -z --relative --no-renames --name-status --end-of-options " + missing + " " + turn.after +
             " --: fatal: bad object " + missing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(turn_file_changes(top, row.turn, {}).error(), row.error);
        EXPECT_EQ(turn_file_changes(top, row.turn, {"a.txt"}).error().substr(0, 16), row.error.substr(0, 16));
        EXPECT_EQ(turn_diff(top, row.turn, "a.txt").error().substr(0, 8), row.error.substr(0, 8));
    }
    EXPECT_EQ(turn_diff(top, {missing, turn.after}, "a.txt").error(),
              "git diff --no-color --relative --end-of-options " + missing + " " + turn.after +
                  " -- a.txt: fatal: bad object " + missing);
    EXPECT_FALSE(fs::exists(made));

    // Upper-case hex names the same trees.
    std::string upper_before = turn.before, upper_after = turn.after;
    std::transform(upper_before.begin(), upper_before.end(), upper_before.begin(), ::toupper);
    std::transform(upper_after.begin(), upper_after.end(), upper_after.begin(), ::toupper);
    EXPECT_EQ(turn_file_changes(top, {upper_before, upper_after}, {"a.txt"}).value_or(std::vector<TurnFileChange>{}),
              expected({{"a.txt", 1, 1, U}}));
    EXPECT_EQ(turn_file_changes(top, turn, {}).value_or(std::vector<TurnFileChange>{{"?"}}),
              std::vector<TurnFileChange>{});
}

TEST_F(TurnChanges, ASha256RepositorysIdsAreTrees) {
    const fs::path top = test_dir() / "sha256";
    git_ok(test_dir(), {"init", "-q", "--object-format=sha256", "-b", "main", top.string()});
    write_file(top / "a.txt", "a\n");
    commit_all(top);
    const types::TurnTrees turn = snapshot_around(top, [&] { write_file(top / "a.txt", "a\nb\n"); });
    ASSERT_EQ(turn.before.size(), 64u);
    EXPECT_EQ(turn_file_changes(top, turn, {"a.txt"}).value_or(std::vector<TurnFileChange>{}),
              expected({{"a.txt", 1, 0, U}}));
}

// The PATH that launched programs get is kept for a few seconds: wait until it starts with `entry`.
bool command_path_starts_with(const std::string& entry) {
    for (int i = 0; i < 1000; ++i) {
        if (system::host::command_path().value_or("").starts_with(entry + ":")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class TurnChangesCounted : public TurnChanges {
protected:
    void SetUp() override {
        TurnChanges::SetUp();
        const auto real = system::host::find_on_path("git");
        ASSERT_TRUE(real);
        const fs::path bin = test_dir() / "counting-bin";
        morvellan_test::write_script(bin / "git",
                                     "echo run >> '" + runs_.string() + "'\nexec '" + real->string() + "' \"$@\"\n");
        const char* path = std::getenv("PATH");
        path_.emplace("PATH", bin.string() + ":" + (path ? path : ""));
        ASSERT_TRUE(command_path_starts_with(bin.string()));
    }
    std::size_t runs() const { return morvellan_test::lines_of(read_file(runs_)).size(); }
    void forget_runs() { fs::remove(runs_); }

    fs::path runs_ = test_dir() / "git-runs";
    std::optional<ScopedEnv> path_;
};

// Names a line of git's input cannot carry get runs of their own; the others keep their batch.
TEST_F(TurnChangesCounted, OddNamesAmong200PathsAndFiveRunsFor10000) {
    const fs::path top = repo("odd", {{"seed.txt", "s\n"}});
    std::vector<std::string> paths;
    for (int i = 0; i < 198; ++i) paths.push_back("f/file-" + std::to_string(i) + ".txt");
    const std::string feed = "line\nfeed.txt", cr = "ends-in-cr.txt\r", quoted = "\"quoted.txt";
    paths.insert(paths.begin() + 50, feed);
    paths.insert(paths.begin() + 120, cr);
    paths.push_back(quoted);
    for (const std::string& path : paths) write_file(top / path, "one\n");
    commit_all(top);
    const types::TurnTrees turn = snapshot_around(top, [&] {
        for (const std::string& path : paths) write_file(top / path, "one\ntwo\n");
    });
    // Since: the line-feed name committed, the carriage-return name put back, one plain one of each.
    git_ok(top, {"add", "--", feed, paths[10]});
    git_ok(top, {"commit", "-q", "-m", "some"});
    write_file(top / cr, "one\n");
    write_file(top / paths[11], "one\n");

    forget_runs();
    auto changes = turn_file_changes(top, turn, paths);
    MV_ASSERT_OK(changes);
    EXPECT_EQ(runs(), 5u + 3 * 3);
    ASSERT_EQ(changes->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const FileChangeState want = (path == feed || i == 10) ? C : (path == cr || i == 11) ? R : U;
        EXPECT_EQ((*changes)[i], (TurnFileChange{path, 1, 0, want})) << i;
    }

    // 10,000 plain names: far past a pipe's 64 KiB each way, and still five runs.
    std::vector<std::string> many;
    for (int i = 0; i < 10000; ++i)
        many.push_back("many/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i));
    const types::TurnTrees wide = snapshot_around(top, [&] {
        for (const std::string& path : many) write_file(top / path, "x\n");
    });
    forget_runs();
    changes = turn_file_changes(top, wide, many);
    MV_ASSERT_OK(changes);
    EXPECT_EQ(runs(), 5u);
    ASSERT_EQ(changes->size(), many.size());
    EXPECT_TRUE(std::all_of(changes->begin(), changes->end(),
                            [](const TurnFileChange& c) { return c.state == U && c.additions == 1; }));
}

// 40,000 paths, past what one command line holds: every one of them answered.
TEST_F(TurnChanges, FortyThousandPaths) {
    const fs::path top = repo("forty", {{"kept.txt", "k\n"}});
    std::vector<std::string> paths;
    for (int i = 0; i < 40'000; ++i)
        paths.push_back("a-folder-of-an-install/with-a-long-name-" + std::to_string(i / 1000) +
                        "/and-a-file-of-a-long-name-" + std::to_string(i) + ".js");
    const types::TurnTrees turn = snapshot_around(top, [&] {
        // Every tenth path is written by the turn; the rest are asked about but unchanged.
        for (std::size_t i = 0; i < paths.size(); i += 10) write_file(top / paths[i], "x\n");
    });
    paths.push_back("kept.txt");
    auto changes = turn_file_changes(top, turn, paths);
    MV_ASSERT_OK(changes);
    ASSERT_EQ(changes->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const bool written = i % 10 == 0 && i < 40'000;
        ASSERT_EQ((*changes)[i], (TurnFileChange{paths[i], written ? 1u : 0u, 0, written ? U : N})) << i;
    }
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes::checkpoint
