// `cat` of 50 MB of coloured text with wide characters, twice, through a terminal session (screen model,
// history, JSON frames), against a plain read loop over the pty of the same `cat` and against the
// same bytes fed to a bare libvterm state whose callbacks do nothing, all on the same screen.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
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
    // Twice, so that one run is long enough for the small screen's ratio to settle.
    plan.args = {sample_file().string(), sample_file().string()};
    plan.cwd = sample_file().parent_path();
    plan.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    return plan;
}

// The screen the pty and the session really have for the size asked, shown as the run's label: rows
// are limited to 200, so 200x500 is 200 columns by 200 rows for all three, the baseline included
// (at 500 rows libvterm would do slightly more per line feed than the session's own state does).
pty::Size screen_size(benchmark::State& state) {
    const pty::Size size =
        pty::clamp_size(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
    state.SetLabel(std::to_string(size.cols) + "x" + std::to_string(size.rows));
    return size;
}

void BM_RawPtyRead(benchmark::State& state) {
    const auto cols = static_cast<std::uint16_t>(state.range(0));
    const auto rows = static_cast<std::uint16_t>(state.range(1));
    (void)screen_size(state);
    const launch::LaunchPlan plan = cat_plan();  // the sample is written here, not in the timed loop
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto opened = pty::open_shell(plan, cols, rows);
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

// What the session reads: the sample as the pty hands it on, each line feed as CR LF (the line
// discipline's output processing), read once the way BM_RawPtyRead reads it. Empty when the pty
// could not be opened.
const std::string& pty_bytes() {
    static const std::string bytes = [] {
        std::string all;
        auto opened = pty::open_shell(cat_plan(), 80, 24);
        if (!opened) return all;
        auto reader = opened.value().master.take_reader();
        if (!reader) return all;
        std::string buffer(pty::kReadSize, '\0');
        while (const std::size_t got = reader.value().read(buffer.data(), buffer.size())) all.append(buffer, 0, got);
        (void)opened.value().child.wait();
        return all;
    }();
    return bytes;
}

// The least a screen model must do: libvterm's parser and state, with nothing kept, on the bytes
// and the screen the session has.
void BM_LibvtermFeed(benchmark::State& state) {
    const pty::Size size = screen_size(state);
    const int cols = size.cols;
    const int rows = size.rows;
    const std::string& bytes = pty_bytes();
    if (bytes.empty()) {
        state.SkipWithError("could not read the sample through a pty");
        return;
    }
    static constexpr VTermStateCallbacks kNothing{
        [](VTermGlyphInfo*, VTermPos, void*) { return 1; },
        [](VTermPos, VTermPos, int, void*) { return 1; },
        [](VTermRect, int, int, void*) { return 1; },
        [](VTermRect, VTermRect, void*) { return 1; },
        [](VTermRect, int, void*) { return 1; },
        [](void*) { return 1; },
        [](VTermAttr, VTermValue*, void*) { return 1; },
        [](VTermProp, VTermValue*, void*) { return 1; },
        [](void*) { return 1; },
        [](int, int, VTermPos*, void*) { return 1; },
        [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; },
    };
    constexpr std::size_t kWrite = 64 * 1024;
    for (auto _ : state) {
        VTerm* vt = vterm_new(rows, cols);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(
            vt, [](const char*, std::size_t, void*) {}, nullptr);
        VTermState* vstate = vterm_obtain_state(vt);
        vterm_state_set_callbacks(vstate, &kNothing, nullptr);
        vterm_state_reset(vstate, 1);
        for (std::size_t at = 0; at < bytes.size(); at += kWrite)
            vterm_input_write(vt, bytes.data() + at, std::min(kWrite, bytes.size() - at));
        vterm_free(vt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}

void BM_SessionFrames(benchmark::State& state) {
    const auto cols = static_cast<std::uint16_t>(state.range(0));
    const auto rows = static_cast<std::uint16_t>(state.range(1));
    (void)screen_size(state);
    const launch::LaunchPlan plan = cat_plan();  // the sample is written here, not in the timed loop
    std::size_t bytes = 0;
    for (auto _ : state) {
        session::Terminals terminals;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        auto started =
            session::start_session(terminals, plan, cols, rows, "main", [&](const session::TerminalFrame& frame) {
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
BENCHMARK(BM_LibvtermFeed)->Args({80, 24})->Args({200, 500})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionFrames)->Args({80, 24})->Args({200, 500})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int code =
        morvellan_bench::run_with_ratios(argc, argv,
                                         {{"BM_SessionFrames/80/24/real_time", "BM_LibvtermFeed/80/24/real_time"},
                                          {"BM_SessionFrames/200/500/real_time", "BM_LibvtermFeed/200/500/real_time"},
                                          {"BM_SessionFrames/80/24/real_time", "BM_RawPtyRead/80/24/real_time"},
                                          {"BM_SessionFrames/200/500/real_time", "BM_RawPtyRead/200/500/real_time"}});
    std::filesystem::remove_all(sample_file().parent_path());
    return code;
}
