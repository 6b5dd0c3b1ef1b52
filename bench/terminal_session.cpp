// `cat` of 50 MB of coloured text with wide characters through a terminal session (screen model,
// history, JSON frames), against a plain read loop over the pty of the same `cat`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "json/codec.h"
#include "ratio_main.h"
#include "terminal/pty/pty.h"
#include "terminal/session/session.h"

namespace {

using namespace morvellan_server::terminal;

const std::filesystem::path& sample_file() {
    static const std::filesystem::path path = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("bench-terminal-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        const auto file = folder / "sample.txt";
        std::ofstream out(file, std::ios::binary);
        std::string line;
        std::size_t written = 0;
        for (int i = 0; written < 50u * 1024 * 1024; ++i) {
            line = "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m \x1b[38;5;" +
                   std::to_string(i % 256) + "m\xe4\xb8\xad\xe6\x96\x87\x1b[38;2;1;2;3m rgb text\x1b[0m " +
                   std::string(i % 60, 'x') + "\n";
            out << line;
            written += line.size();
        }
        return file;
    }();
    return path;
}

launch::LaunchPlan cat_plan() {
    launch::LaunchPlan plan;
    plan.program = "/bin/cat";
    plan.args = {sample_file().string()};
    plan.cwd = sample_file().parent_path();
    plan.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    return plan;
}

void BM_RawPtyRead(benchmark::State& state) {
    const auto cols = static_cast<std::uint16_t>(state.range(0));
    const auto rows = static_cast<std::uint16_t>(state.range(1));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto opened = pty::open_shell(cat_plan(), cols, rows);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            break;
        }
        auto reader = opened.value().master.take_reader();
        std::string buffer(pty::kReadSize, '\0');
        while (const std::size_t got = reader.value().read(buffer.data(), buffer.size())) bytes += got;
        (void)opened.value().child.wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_SessionFrames(benchmark::State& state) {
    const auto cols = static_cast<std::uint16_t>(state.range(0));
    const auto rows = static_cast<std::uint16_t>(state.range(1));
    std::size_t bytes = 0;
    for (auto _ : state) {
        session::Terminals terminals;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        auto started =
            session::start_session(terminals, cat_plan(), cols, rows, "main", [&](const session::TerminalFrame& frame) {
                const std::string json = morvellan_server::json::to_text(frame);
                std::lock_guard lock(mutex);
                bytes += json.size();
                if (std::holds_alternative<session::ExitFrame>(frame)) {
                    done = true;
                    ended.notify_all();
                }
                return true;
            });
        if (!started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return done; });
        }
        (void)session::close_session(terminals, started.value().info.id);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_RawPtyRead)->Args({80, 24})->Args({200, 500})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionFrames)->Args({80, 24})->Args({200, 500})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int code =
        morvellan_bench::run_with_ratios(argc, argv,
                                         {{"BM_SessionFrames/80/24/real_time", "BM_RawPtyRead/80/24/real_time"},
                                          {"BM_SessionFrames/200/500/real_time", "BM_RawPtyRead/200/500/real_time"}});
    std::filesystem::remove_all(sample_file().parent_path());
    return code;
}
