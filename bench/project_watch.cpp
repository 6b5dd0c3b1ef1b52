// The project watcher's step for one changed path (made relative to the root, judged against a
// .gitignore of 200 patterns, put into the batch), over 100,000 paths, against inserting the same
// path texts into an ordered map, as the batch keeps them.
#include "commands/support/project_watch.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ignored_paths.h"
#include "ratio_main.h"
#include "watch/ignore.h"

namespace {

namespace fs = std::filesystem;
namespace support = morvellan::commands::support;

void BM_WatchLoopStep(benchmark::State& state) {
    const morvellan_bench::IgnoredPaths& f = morvellan_bench::ignored_paths();
    const morvellan_server::watch::RootIgnoreRules rules = morvellan_server::watch::ignore_rules(f.root);
    if (rules.empty()) {
        state.SkipWithError("no rules were read");
        return;
    }
    std::vector<fs::path> absolute;
    for (const std::string& path : f.paths) absolute.push_back(f.root / path);
    const support::Instant stamp = std::chrono::steady_clock::now();
    for (auto _ : state) {
        support::PendingBatch batch;
        std::size_t gained = 0;
        for (const fs::path& path : absolute) gained += batch.add(rules, f.root, path, stamp) ? 1 : 0;
        benchmark::DoNotOptimize(gained);
        if (gained == 0) state.SkipWithError("nothing was reported");
    }
}
BENCHMARK(BM_WatchLoopStep)->Unit(benchmark::kMillisecond);

void BM_OrderedMapInsert(benchmark::State& state) {
    const morvellan_bench::IgnoredPaths& f = morvellan_bench::ignored_paths();
    const support::Instant stamp = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::map<std::string, support::Instant> batch;
        for (const std::string& path : f.paths) batch.insert_or_assign(path, stamp);
        benchmark::DoNotOptimize(batch.size());
    }
}
BENCHMARK(BM_OrderedMapInsert)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_WatchLoopStep", "BM_OrderedMapInsert"}});
}
