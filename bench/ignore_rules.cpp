// The project watcher's decision on 100,000 changed paths against a root whose .gitignore holds 200
// patterns, against the same paths asked of one `git check-ignore --no-index --stdin` through the
// process layer. The paths are not on disk, so each counts as a file, for git as for the watcher.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ignored_paths.h"
#include "ratio_main.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "watch/ignore.h"

namespace {

namespace fs = std::filesystem;
using Fixture = morvellan_bench::IgnoredPaths;
const Fixture& fixture() { return morvellan_bench::ignored_paths(); }

void BM_IsReportableChange(benchmark::State& state) {
    const Fixture& f = fixture();
    const morvellan_server::watch::RootIgnoreRules rules = morvellan_server::watch::ignore_rules(f.root);
    if (rules.empty()) {
        state.SkipWithError("no rules were read");
        return;
    }
    std::vector<fs::path> absolute, relative;
    for (const std::string& path : f.paths) {
        relative.emplace_back(path);
        absolute.emplace_back(f.root / path);
    }
    for (auto _ : state) {
        std::size_t reported = 0;
        for (std::size_t i = 0; i < relative.size(); ++i)
            reported += morvellan_server::watch::is_reportable_change(rules, absolute[i], relative[i]) ? 1 : 0;
        benchmark::DoNotOptimize(reported);
    }
}
BENCHMARK(BM_IsReportableChange)->Unit(benchmark::kMillisecond);

void BM_GitCheckIgnore(benchmark::State& state) {
    namespace process = morvellan_server::system::process;
    const Fixture& f = fixture();
    for (auto _ : state) {
        process::Command command;
        command.program = "git";
        command.args = {"check-ignore", "--no-index", "--stdin"};
        command.cwd = f.root;
        command.stdin_stream = process::PipeStream{};
        command.stdout_stream = process::PipeStream{};
        command.stderr_stream = process::PipeStream{};
        auto child = process::spawn(command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        auto capture = process::capture_output(
            *child, {.deadline = std::chrono::steady_clock::time_point::max(), .input = f.input});
        if (!capture || capture->out.empty()) {
            state.SkipWithError("git check-ignore gave nothing");
            return;
        }
        benchmark::DoNotOptimize(capture->out);
    }
}
BENCHMARK(BM_GitCheckIgnore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_IsReportableChange", "BM_GitCheckIgnore"}});
}
