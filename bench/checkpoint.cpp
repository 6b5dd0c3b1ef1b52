// Turn snapshots and change attribution. A snapshot of a repository of 10,000 committed files (100
// of them changed since) against the two git runs it comes down to, `add -A` and `write-tree` on a
// copy of the index, made through the process layer. And closing a tool's window with 5,000 paths
// pending, after 1,000 windows of a long turn against after 10 of a short one: the cost must not
// grow with the turn's length.
#include "orchestration/changes/checkpoint.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "git_repository.h"
#include "orchestration/changes/attribution.h"
#include "ratio_main.h"

namespace {

namespace fs = std::filesystem;
namespace changes = morvellan_server::orchestration::changes;
using morvellan_bench::git_out;

const fs::path& repository() {
    static const fs::path top = [] {
        const fs::path& repo = morvellan_bench::changed_repository();
        // Files written in the second the index was are racily clean, and git would hash them all
        // on every run: an index written later caches their stat as a user's would.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        (void)git_out(repo, {"update-index", "-q", "--refresh"});
        return repo;
    }();
    return top;
}

void BM_SnapshotWorktree(benchmark::State& state) {
    const fs::path& repo = repository();
    const auto head = git_out(repo, {"rev-parse", "HEAD^{tree}"});
    auto warm = changes::checkpoint::snapshot_worktree(repo);
    if (!warm || !head || *warm + "\n" == *head) {
        state.SkipWithError(warm ? "the snapshot missed the changes" : warm.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto tree = changes::checkpoint::snapshot_worktree(repo);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_SnapshotWorktree)->Unit(benchmark::kMillisecond);

void BM_AddWriteTree(benchmark::State& state) {
    const fs::path& repo = repository();
    const fs::path index = repo / ".git" / "bench-index";
    std::error_code error;
    fs::copy_file(repo / ".git" / "index", index, fs::copy_options::overwrite_existing, error);
    if (error) {
        state.SkipWithError("cannot copy the index");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool reset = git_out(repo, {"reset", "-q"}, index).has_value();
        state.ResumeTiming();
        const bool added = reset && git_out(repo, {"add", "-A"}, index);
        const auto tree = added ? git_out(repo, {"write-tree"}, index) : std::nullopt;
        if (!tree) {
            state.SkipWithError("git failed");
            break;
        }
        benchmark::DoNotOptimize(tree);
    }
    fs::remove(index, error);
}
BENCHMARK(BM_AddWriteTree)->Unit(benchmark::kMillisecond);

// The trackers' clock, which moves only when told; copies of a tracker read it too.
changes::Instant bench_now{std::chrono::hours(1)};

// One tool call of the turn: a shell command, which may write anywhere, for a few seconds.
std::vector<std::string> tool_call(changes::ChangeTracker& tracker, const std::string& key) {
    tracker.tool_started(key, std::nullopt, changes::UnlistedPaths{"make -C build"});
    bench_now += std::chrono::seconds(5);
    return tracker.tool_finished(key);
}

// A tracker in the middle of a turn: `windows` tool calls finished, and 5,000 changed paths
// pending whose moments those windows were already checked against (no tool of the turn may have
// written them).
changes::ChangeTracker long_turn(int windows) {
    changes::TrackerClocks clocks;
    clocks.monotonic = [] { return bench_now; };
    clocks.wall_ms = [] { return std::uint64_t{0}; };
    changes::ChangeTracker tracker({}, clocks);
    const changes::Instant seen = bench_now;
    bench_now += std::chrono::seconds(10);
    for (int i = 0; i < 5'000; ++i) {
        const changes::ClaimRecord record{
            "src/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".cpp", {seen}, 0};
        tracker.record_changes(record, changes::Claim::Pending);
    }
    for (int i = 0; i < windows; ++i) tool_call(tracker, "tool-" + std::to_string(i));
    return tracker;
}

void tool_finished_after(benchmark::State& state, int windows) {
    const changes::ChangeTracker prepared = long_turn(windows);
    const changes::Instant then = bench_now;
    if (!prepared.is_pending("src/d0/f0.cpp") || !prepared.is_pending("src/d49/f4999.cpp")) {
        state.SkipWithError("the paths are not pending");
        return;
    }
    // Each closing is timed on a copy of the prepared turn, so that every one follows exactly
    // `windows` others.
    std::optional<changes::ChangeTracker> turn;
    for (auto _ : state) {
        state.PauseTiming();
        bench_now = then;
        turn = prepared;
        turn->tool_started("timed", std::nullopt, changes::UnlistedPaths{"make -C build"});
        bench_now += std::chrono::seconds(5);
        state.ResumeTiming();
        auto taken = turn->tool_finished("timed");
        if (!taken.empty()) {
            state.SkipWithError("a window took a pending path");
            break;
        }
        benchmark::DoNotOptimize(taken);
    }
}

void BM_ToolFinished_1000Windows(benchmark::State& state) { tool_finished_after(state, 1'000); }
BENCHMARK(BM_ToolFinished_1000Windows)->Unit(benchmark::kMicrosecond);

void BM_ToolFinished_10Windows(benchmark::State& state) { tool_finished_after(state, 10); }
BENCHMARK(BM_ToolFinished_10Windows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(
        argc, argv,
        {{"BM_SnapshotWorktree", "BM_AddWriteTree"}, {"BM_ToolFinished_1000Windows", "BM_ToolFinished_10Windows"}});
}
