// Claude Code's goal verdict read from a long session transcript, against reading only the file's
// last MiB. The verdict lies in the last 64 KiB of 200 MB: the reader starts at the end and stops
// at it, so its cost follows the verdict's distance from the end, not the transcript's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orchestration/goal/run.h"
#include "ratio_main.h"

namespace fs = std::filesystem;
namespace run = morvellan_server::orchestration::goal::run;

namespace {

constexpr std::size_t kTranscriptBytes = std::size_t{200} << 20;
constexpr std::size_t kTailBytes = std::size_t{1} << 20;
constexpr std::size_t kVerdictFromEnd = std::size_t{60} << 10;
const char* const kSession = "7237f93e-74b1-459c-8a43-b8c9c1e81580";

// A line as the CLI writes them, about 300 bytes, without the goal's marker.
const std::string kFiller =
    R"({"type":"assistant","message":{"id":"msg_0004","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"text","text":"Hello from the stand-in."}],"stop_reason":null},"session_id":")" +
    std::string(kSession) + R"(","uuid":"dbb7c586-75a0-4c3f-a590-c45d18eb7ce3"})" + "\n";
const std::string kVerdict =
    R"({"type":"attachment","attachment":{"type":"goal_status","met":true,"sentinel":true,"condition":"Ship the release"}})"
    "\n";

fs::path g_folder;
fs::path g_transcript;

void write_transcript() {
    std::string pattern = (fs::temp_directory_path() / "morvellan-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_folder = pattern;
    g_transcript = g_folder / "projects" / "-work-project" / (std::string(kSession) + ".jsonl");
    fs::create_directories(g_transcript.parent_path());
    std::string chunk;
    while (chunk.size() < (std::size_t{4} << 20)) chunk += kFiller;
    std::ofstream out(g_transcript, std::ios::binary);
    std::size_t written = 0;
    const std::size_t before_verdict = kTranscriptBytes - kVerdictFromEnd;
    while (written + chunk.size() <= before_verdict) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
    while (written < before_verdict) {
        out << kFiller;
        written += kFiller.size();
    }
    out << kVerdict;
    written += kVerdict.size();
    while (written < kTranscriptBytes) {
        out << kFiller;
        written += kFiller.size();
    }
    ::setenv("CLAUDE_CONFIG_DIR", g_folder.c_str(), 1);
}

void BM_ReadTail(benchmark::State& state) {
    std::vector<char> tail(kTailBytes);
    for (auto _ : state) {
        const int fd = ::open(g_transcript.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        benchmark::DoNotOptimize(::pread(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())));
        ::close(fd);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadTail);

void BM_ClaudeGoalStatus(benchmark::State& state) {
    for (auto _ : state) {
        auto status = run::claude_goal_status(kSession, "Ship the release");
        if (status != morvellan_server::types::GoalStatus::Complete) state.SkipWithError("no verdict read");
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_ClaudeGoalStatus);

}  // namespace

int main(int argc, char** argv) {
    write_transcript();
    const int result = morvellan_bench::run_with_ratios(argc, argv, {{"BM_ClaudeGoalStatus", "BM_ReadTail"}});
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
    return result;
}
