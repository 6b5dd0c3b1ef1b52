// Reading the Codex account's limits from its session files, against only reading their tails.
// 31 session files of 50 MB each (sparse but for their tails), the report in the last 256 KiB of
// the newest: the reading lists and sorts the files and reads that one tail, never a whole file,
// so it costs less than reading the 31 tails it might have to look at.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "ratio_main.h"
#include "usage/codex.h"

namespace fs = std::filesystem;
namespace usage = morvellan_server::usage;

namespace {

constexpr std::uint64_t kFileBytes = std::uint64_t{50} << 20;
constexpr std::size_t kTailBytes = 256 * 1024;
constexpr int kFiles = 31;

std::string filler(int i) {
    return R"({"timestamp":"2026-02-03T04:05:06.789Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Step )" +
           std::to_string(i) + R"( of the build: compiling src/parser/lexer.cpp and linking the test program."}]}})";
}

const std::string kReport =
    R"({"timestamp":"2026-02-03T04:05:06.789Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100}},"rate_limits":{"primary":{"used_percent":40.0,"window_minutes":300,"resets_at":4102444800},"secondary":{"used_percent":10.0,"window_minutes":10080,"resets_at":4102444800},"plan_type":null}}})";

struct Sessions {
    fs::path home;
    std::vector<fs::path> files;
};

// Written once per run: each file's tail is lines of the CLI's shape; the newest one's holds the
// report about 200 KiB before its end.
const Sessions& sessions() {
    static const Sessions made = [] {
        std::string pattern = (fs::temp_directory_path() / "bench-codex-XXXXXX").string();
        const fs::path home = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
        const fs::path day = home / "sessions/2026/02/03";
        fs::create_directories(day);
        std::vector<fs::path> files;
        for (int f = 0; f < kFiles; ++f) {
            const fs::path path = day / ("rollout-2026-02-03T04-05-" + std::to_string(10 + f) + ".jsonl");
            std::string tail;
            int i = 0;
            while (tail.size() < kTailBytes - 205 * 1024) tail += filler(i++) + "\n";
            if (f == kFiles - 1) tail += kReport + "\n";
            while (tail.size() < kTailBytes) tail += filler(i++) + "\n";
            { std::ofstream out(path, std::ios::binary); }
            ::truncate(path.c_str(), static_cast<off_t>(kFileBytes - tail.size()));
            std::ofstream(path, std::ios::binary | std::ios::app) << tail;
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(kFiles - f));
            files.push_back(path);
        }
        ::setenv("CODEX_HOME", home.c_str(), 1);
        return Sessions{home, files};
    }();
    return made;
}

void BM_CodexUsage(benchmark::State& state) {
    sessions();
    for (auto _ : state) {
        usage::Reading reading = usage::codex::read_usage(
            morvellan_server::types::UsageSnapshot{.kind = morvellan_server::types::AgentKind::Codex});
        if (!std::holds_alternative<morvellan_server::types::UsageSnapshot>(reading)) state.SkipWithError("no report");
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK(BM_CodexUsage);

void BM_ReadTails(benchmark::State& state) {
    const std::vector<fs::path>& files = sessions().files;
    std::string bytes(kTailBytes, '\0');
    for (auto _ : state) {
        for (const fs::path& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const ssize_t got = ::pread(fd, bytes.data(), kTailBytes, static_cast<off_t>(kFileBytes - kTailBytes));
            ::close(fd);
            if (got != static_cast<ssize_t>(kTailBytes)) state.SkipWithError("short read");
            benchmark::DoNotOptimize(bytes);
        }
    }
}
BENCHMARK(BM_ReadTails);

}  // namespace

int main(int argc, char** argv) {
    const int result = morvellan_bench::run_with_ratios(argc, argv, {{"BM_CodexUsage", "BM_ReadTails"}});
    std::error_code ec;
    fs::remove_all(sessions().home, ec);
    return result;
}
