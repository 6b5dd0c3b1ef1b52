// The folder watcher: watching a fresh tree, and a tree moved into a watched folder until all of
// its creates have come, each against `find` of the same tree through the process layer.
#include "system/fs/watcher/watcher.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "ratio_main.h"
#include "system/process/capture.h"
#include "system/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace process = morvellan_server::system::process;
using morvellan_server::Result;
using morvellan_server::system::fs::Watcher;
using morvellan_server::system::fs::WatchEvent;
using morvellan_server::system::fs::WatchKind;

constexpr int kFiles = 10000;

// 10,000 files in 111 folders: the top, 10 below it and 10 below each of those (100 files each).
const fs::path& tree() {
    static const fs::path top = [] {
        const fs::path base = fs::temp_directory_path() / ("bench-watcher-" + std::to_string(::getpid()));
        const fs::path top = base / "tree";
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j) {
                const fs::path leaf = top / ("d" + std::to_string(i)) / ("e" + std::to_string(j));
                fs::create_directories(leaf);
                for (int k = 0; k < kFiles / 100; ++k) std::ofstream(leaf / ("f" + std::to_string(k))) << "x";
            }
        fs::create_directories(base / "watched");
        return top;
    }();
    return top;
}

void BM_FindTree(benchmark::State& state) {
    process::Command command;
    command.program = "find";
    command.args = {tree().string()};
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    for (auto _ : state) {
        auto child = process::spawn(command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        auto capture = process::capture_output(*child, {.deadline = std::chrono::steady_clock::time_point::max()});
        if (!capture || capture->out.empty()) {
            state.SkipWithError("find gave nothing");
            break;
        }
        benchmark::DoNotOptimize(capture->out);
    }
}
BENCHMARK(BM_FindTree)->UseRealTime();

void BM_WatchTree(benchmark::State& state) {
    for (auto _ : state) {
        auto watcher = Watcher::start("bench-watch", [](Result<WatchEvent>) {});
        if (!watcher || !(*watcher)->watch(tree())) {
            state.SkipWithError("watch failed");
            break;
        }
        if ((*watcher)->folder_count() != 111) {
            state.SkipWithError("not every folder is watched");
            break;
        }
        benchmark::DoNotOptimize(*watcher);
    }
}
BENCHMARK(BM_WatchTree)->UseRealTime();

void BM_MoveIn(benchmark::State& state) {
    const fs::path watched = tree().parent_path() / "watched";
    std::mutex mutex;
    std::condition_variable arrived;
    int files = 0;
    auto watcher = Watcher::start("bench-watch", [&](Result<WatchEvent> outcome) {
        if (!outcome || outcome->kind != WatchKind::Create) return;
        if (outcome->paths.empty() || !outcome->paths[0].filename().native().starts_with("f")) return;
        std::lock_guard lock(mutex);
        if (++files >= kFiles) arrived.notify_all();
    });
    if (!watcher || !(*watcher)->watch(watched)) {
        state.SkipWithError("watch failed");
        return;
    }
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            files = 0;
        }
        fs::rename(tree(), watched / "tree");
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(60), [&] { return files >= kFiles; })) {
            state.SkipWithError("the creates did not come");
            lock.unlock();
            fs::rename(watched / "tree", tree());
            break;
        }
        lock.unlock();
        state.PauseTiming();
        fs::rename(watched / "tree", tree());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MoveIn)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int code = morvellan_bench::run_with_ratios(
        argc, argv,
        {{"BM_WatchTree/real_time", "BM_FindTree/real_time"}, {"BM_MoveIn/real_time", "BM_FindTree/real_time"}});
    std::error_code ec;
    fs::remove_all(tree().parent_path(), ec);
    return code;
}
