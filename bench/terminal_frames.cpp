// 50 MB of a terminal's output frames through the window's frame sink into a page whose drain
// drops each message and reports it written, against the JSON writer alone on the same frames.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_table/page.h"
#include "commands/terminals.h"
#include "json/codec.h"
#include "ratio_main.h"
#include "terminal/session/records.h"

namespace {

namespace session = morvellan_server::terminal::session;

// Frames of the size the session reads at once: coloured lines with wide characters and the
// escapes a JSON string must spell out.
const std::vector<session::TerminalFrame>& frames() {
    static const std::vector<session::TerminalFrame> all = [] {
        std::vector<session::TerminalFrame> out;
        std::size_t total = 0;
        std::string data;
        for (int i = 0; total < 50u * 1024 * 1024; ++i) {
            data += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                    "\x1b[0m \xe4\xb8\xad\xe6\x96\x87 \"quoted\"\t\\ " + std::string(i % 60, 'x') + "\r\n";
            if (data.size() >= 4096) {
                total += data.size();
                out.push_back(session::OutputFrame{std::move(data)});
                data.clear();
            }
        }
        return out;
    }();
    return all;
}

void BM_FrameJson(benchmark::State& state) {
    const auto& all = frames();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& frame : all) {
            std::string json = morvellan_server::json::to_text(frame);
            bytes += json.size();
            benchmark::DoNotOptimize(json);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Each iteration ends once the drain has reported every frame written.
void BM_FrameSink(benchmark::State& state) {
    const auto& all = frames();
    auto page = std::make_shared<morvellan::command_table::Page>();
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t reported = 0;
    std::thread drain([&] {
        morvellan::command_table::PageMessage m;
        while (page->outbox().receive(m)) {
            if (m.written) m.written(m.json.size());
        }
    });
    const session::FrameSink sink = morvellan::commands::frame_sink(morvellan::command_table::Channel(1, page));
    const session::FrameWritten written = [&](std::size_t) {
        std::lock_guard lock(mutex);
        ++reported;
        cv.notify_all();
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            reported = 0;
        }
        for (const auto& frame : all) {
            const auto queued = sink(frame, written);
            if (!queued) {
                state.SkipWithError("the page refused a frame");
                break;
            }
            bytes += *queued;
        }
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return reported == all.size(); });
    }
    page->close();
    drain.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_FrameJson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameSink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_FrameSink/real_time", "BM_FrameJson/real_time"}});
}
