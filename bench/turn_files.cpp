// A turn's file list over 10,000 changed paths, against the same five git runs with the same
// inputs made through the process layer and drained.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_repository.h"
#include "orchestration/changes/checkpoint.h"
#include "ratio_main.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "types/turn_usage.h"
#include "workspace/git.h"

namespace {

namespace fs = std::filesystem;
namespace checkpoint = morvellan_server::orchestration::changes::checkpoint;
using morvellan_bench::git_out;

struct Turn {
    fs::path repo;
    morvellan_server::types::TurnTrees trees;
    std::vector<std::string> paths;
};

// Every file of the repository rewritten by the turn.
const Turn& turn() {
    static const Turn made = [] {
        Turn t;
        t.repo = morvellan_bench::changed_repository();
        const auto before = git_out(t.repo, {"rev-parse", "HEAD^{tree}"});
        for (int i = 0; i < 10'000; ++i) {
            t.paths.push_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt");
            morvellan_bench::write_file(t.repo / t.paths.back(), "turn\n" + std::to_string(i) + "\n");
        }
        const auto after = checkpoint::snapshot_worktree(t.repo);
        if (!before || !after) std::abort();
        t.trees = {before->substr(0, before->find('\n')), *after};
        return t;
    }();
    return made;
}

std::optional<std::string> fed_git(const fs::path& folder, const std::vector<std::string>& args,
                                   std::string_view input) {
    namespace process = morvellan_server::system::process;
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = folder;
    command.stdin_stream = process::PipeStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    auto child = process::spawn(command);
    if (!child) return std::nullopt;
    auto capture =
        process::capture_output(*child, {.deadline = std::chrono::steady_clock::time_point::max(), .input = input});
    if (!capture || !capture->status || !capture->status->success()) return std::nullopt;
    return capture->out;
}

void BM_TurnFiles(benchmark::State& state) {
    const Turn& t = turn();
    auto warm = checkpoint::turn_file_changes(t.repo, t.trees, t.paths);
    if (!warm || warm->size() != t.paths.size() ||
        warm->back().state != morvellan_server::workspace::git::FileChangeState::Uncommitted) {
        state.SkipWithError(warm ? "unexpected states" : warm.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto changes = checkpoint::turn_file_changes(t.repo, t.trees, t.paths);
        benchmark::DoNotOptimize(changes);
    }
}
BENCHMARK(BM_TurnFiles)->Unit(benchmark::kMillisecond);

void BM_FiveGitRuns(benchmark::State& state) {
    const Turn& t = turn();
    std::vector<std::string> diff_tree{"diff-tree",     "-r",           "-z",          "--relative", "--no-renames",
                                       "--name-status", t.trees.before, t.trees.after, "--"};
    diff_tree.insert(diff_tree.end(), t.paths.begin(), t.paths.end());
    std::vector<std::string> numstat = diff_tree;
    numstat[5] = "--numstat";
    const std::string batch = morvellan_server::workspace::git::batch_check_input(t.paths, t.trees.before, "");
    const std::string files = morvellan_server::workspace::git::joined_path_lines(t.repo, t.paths);
    for (auto _ : state) {
        benchmark::DoNotOptimize(git_out(t.repo, diff_tree));
        benchmark::DoNotOptimize(git_out(t.repo, numstat));
        benchmark::DoNotOptimize(git_out(t.repo, {"rev-parse", "--show-prefix"}));
        benchmark::DoNotOptimize(fed_git(t.repo, {"cat-file", "--batch-check=%(objectname)"}, batch));
        benchmark::DoNotOptimize(fed_git(t.repo, {"hash-object", "--stdin-paths"}, files));
    }
}
BENCHMARK(BM_FiveGitRuns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_TurnFiles", "BM_FiveGitRuns"}});
}
