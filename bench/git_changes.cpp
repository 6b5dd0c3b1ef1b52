// The working-tree changes of a project of 10,000 tracked files (100 modified, 1,000 untracked and
// already counted), against the same three git runs made through the process layer and drained.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "git_repository.h"
#include "ratio_main.h"
#include "workspace/git.h"

namespace {

namespace fs = std::filesystem;
using morvellan_bench::git_out;

// The changed repository with 1,000 untracked files besides.
const fs::path& project() {
    static const fs::path top = [] {
        const fs::path& repo = morvellan_bench::changed_repository();
        for (int i = 0; i < 1'000; ++i)
            morvellan_bench::write_file(repo / "new" / ("n" + std::to_string(i) + ".txt"), "a\nb\n");
        return repo;
    }();
    return top;
}

void BM_ProjectChanges(benchmark::State& state) {
    const fs::path& repo = project();
    auto warm = morvellan_server::workspace::git::project_changes(repo);
    if (!warm || warm->size() != 1'100) {
        state.SkipWithError(warm ? "unexpected changes" : warm.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto changes = morvellan_server::workspace::git::project_changes(repo);
        benchmark::DoNotOptimize(changes);
    }
}
BENCHMARK(BM_ProjectChanges)->Unit(benchmark::kMillisecond);

void BM_BareGitRuns(benchmark::State& state) {
    const fs::path& repo = project();
    for (auto _ : state) {
        benchmark::DoNotOptimize(git_out(repo, {"rev-parse", "--show-prefix"}));
        benchmark::DoNotOptimize(git_out(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."}));
        benchmark::DoNotOptimize(git_out(repo, {"diff", "HEAD", "--numstat", "-z", "--relative"}));
    }
}
BENCHMARK(BM_BareGitRuns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ProjectChanges", "BM_BareGitRuns"}});
}
