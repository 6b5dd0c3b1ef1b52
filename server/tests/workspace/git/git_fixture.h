// Small repositories made with the real git for the workspace tests. Every case runs with a decoy
// repository in GIT_DIR and GIT_INDEX_FILE, which must come out of it byte for byte unchanged.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/fs/git_oracle.h"
#include "system/helpers.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace morvellan_test {

namespace fs = std::filesystem;

struct GitRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Git as the test's own tool, never through the code under test.
inline GitRun test_git(const fs::path& folder, const std::vector<std::string>& args) {
    namespace process = morvellan_server::system::process;
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = folder;
    for (const char* name : {"GIT_DIR", "GIT_INDEX_FILE", "GIT_WORK_TREE"}) command.remove_env(name);
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    auto child = process::spawn(command);
    if (!child) return {-1, "", child.error()};
    auto capture =
        process::capture_output(*child, {.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2)});
    if (!capture || !capture->status) return {-1, "", "no exit"};
    return {capture->status->code.value_or(-1), capture->out, capture->err};
}

// Every file under the folder with its bytes.
inline std::map<std::string, std::string> tree_bytes(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
    }
    return files;
}

class GitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, "Test"));
        }
        for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, "test@example.com"));
        }
        decoy_ = test_dir() / "decoy";
        git_ok(test_dir(), {"init", "-q", "-b", "main", decoy_.string()});
        write_file(decoy_ / "decoy.txt", "decoy\n");
        git_ok(decoy_, {"add", "-A"});
        git_ok(decoy_, {"commit", "-q", "-m", "decoy"});
        decoy_bytes_ = tree_bytes(decoy_);
        env_.push_back(std::make_unique<ScopedEnv>("GIT_DIR", (decoy_ / ".git").string()));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_INDEX_FILE", (decoy_ / ".git" / "index").string()));
    }

    void TearDown() override {
        EXPECT_EQ(tree_bytes(decoy_), decoy_bytes_) << "the decoy repository changed";
        env_.clear();
    }

public:
    std::string git_ok(const fs::path& folder, const std::vector<std::string>& args) {
        const GitRun run = test_git(folder, args);
        EXPECT_EQ(run.code, 0) << "git " << args.front() << ": " << run.err;
        return run.out;
    }

    // A fresh repository with one commit of `files` (none: no commit at all).
    fs::path repo(const std::string& name, const std::map<std::string, std::string>& files = {{"a.txt", "a\n"}}) {
        const fs::path top = test_dir() / name;
        git_ok(test_dir(), {"init", "-q", "-b", "main", top.string()});
        for (const auto& [path, bytes] : files) write_file(top / path, bytes);
        if (!files.empty()) commit_all(top);
        return top;
    }

    void commit_all(const fs::path& top) {
        git_ok(top, {"add", "-A"});
        git_ok(top, {"commit", "-q", "-m", "c"});
    }

    // `git ls-files -s` as lines, the index as git sees it.
    std::vector<std::string> index_lines(const fs::path& top) { return lines_of(git_ok(top, {"ls-files", "-s"})); }

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    fs::path decoy_;
    std::map<std::string, std::string> decoy_bytes_;
};

}  // namespace morvellan_test
