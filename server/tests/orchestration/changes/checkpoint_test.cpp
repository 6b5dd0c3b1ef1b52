#include "orchestration/changes/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::orchestration::changes::checkpoint {
namespace {

namespace fs = std::filesystem;
using morvellan_test::GitFixture;
using morvellan_test::lines_of;
using morvellan_test::test_dir;
using morvellan_test::write_file;

class CheckpointRunner : public GitFixture {};

TEST_F(CheckpointRunner, OwnIndexLiteralPathsAndTexts) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    write_file(top / "*", "star\n");
    const fs::path index = top / ".git" / "own-index";
    MV_ASSERT_OK(run_git(top, index, {"read-tree", "HEAD"}));
    MV_ASSERT_OK(run_git(top, index, {"add", "--", "*"}));
    // The own index holds the new file; the repository's index does not, and "*" named one file.
    EXPECT_EQ(lines_of(run_git(top, index, {"ls-files"})->out), (std::vector<std::string>{"*", "a.txt", "b.txt"}));
    EXPECT_EQ(lines_of(git_ok(top, {"ls-files"})), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(git_output(top, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or(""), "main");
    EXPECT_EQ(git_output(top, {"cat-file", "-e", "HEAD:nope"}).error(),
              "git cat-file -e HEAD:nope: fatal: path 'nope' does not exist in 'HEAD'");
    auto fed = run_git(top, std::nullopt, {"hash-object", "--stdin"}, "star\n");
    MV_ASSERT_OK(fed);
    EXPECT_EQ(fed->out, git_ok(top, {"hash-object", "--", "*"}));
    EXPECT_EQ(run_git(test_dir() / "missing-folder", std::nullopt, {"status"}).error().rfind("Failed to run git: ", 0),
              0u);
}

class WorkspaceBuilders : public GitFixture {};

// 5,000 paths, far more than a pipe holds either way: the answers come one a line, in step.
TEST_F(WorkspaceBuilders, FedToRealGit) {
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 5000; ++i) {
        const std::string path = "deep/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".txt";
        files[path] = std::to_string(i) + "\n";
        paths.push_back(path);
    }
    const fs::path top = repo("top", files);
    paths.push_back("missing.txt");
    const std::string tree = git_ok(top, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    const std::string input = workspace::git::batch_check_input(paths, tree, "");
    ASSERT_GT(input.size(), 200'000u);
    auto checked = run_git(top, std::nullopt, {"cat-file", "--batch-check=%(objectname)"}, input);
    MV_ASSERT_OK(checked);
    const std::vector<std::string> answers = lines_of(checked->out);
    ASSERT_EQ(answers.size(), paths.size() * 2);
    auto hashed =
        run_git(top, std::nullopt, {"hash-object", "--stdin-paths"}, workspace::git::joined_path_lines(top, paths));
    EXPECT_EQ(hashed.error().rfind("git hash-object --stdin-paths: fatal: could not open", 0), 0u) << hashed.error();
    paths.pop_back();
    hashed =
        run_git(top, std::nullopt, {"hash-object", "--stdin-paths"}, workspace::git::joined_path_lines(top, paths));
    MV_ASSERT_OK(hashed);
    const std::vector<std::string> ids = lines_of(hashed->out);
    ASSERT_EQ(ids.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); i += 499) {
        const std::string blob = git_ok(top, {"rev-parse", "HEAD:" + paths[i]}).substr(0, 40);
        EXPECT_EQ(answers[2 * i], blob) << paths[i];
        EXPECT_EQ(answers[2 * i + 1], blob) << paths[i];
        EXPECT_EQ(ids[i], blob) << paths[i];
    }
    EXPECT_EQ(answers[2 * 5000], tree + ":missing.txt missing");
    EXPECT_EQ(answers[2 * 5000 + 1], "HEAD:missing.txt missing");
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes::checkpoint
