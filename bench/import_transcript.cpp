// Reading a Claude Code transcript for import, against only reading the same file and splitting it
// into lines. A transcript is mostly lines of types the import never reads (attachments carrying
// rendered context, request records, queue operations); those must cost little more than being
// split off. Their text is text as the CLI writes it, with escaped line breaks and ordinary letters,
// since the reader's search runs over it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "import/claude.h"
#include "ratio_main.h"
#include "system/fs/read_file.h"

namespace fs = std::filesystem;
namespace claude = morvellan_server::import::claude;

namespace {

constexpr std::size_t kFileBytes = std::size_t{50} << 20;

std::string common(const std::string& type, int i) {
    return R"({"parentUuid":"5d0c4a3e-8f1b-4c55-9a6e-)" + std::to_string(100000000000 + i) +
           R"(","isSidechain":false,"userType":"external","cwd":"/work/project","sessionId":"0a1b2c3d-4e5f-4789-abcd-ef0123456789","version":"2.1.358","gitBranch":"main","type":")" +
           type + R"(","uuid":"9e8d7c6b-5a49-4382-b1a0-)" + std::to_string(200000000000 + i) +
           R"(","timestamp":"2026-02-03T04:05:06.789Z")";
}

// A file shaped like the CLI's, written once per run.
const fs::path& transcript() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "bench-transcript-XXXXXX").string();
        const fs::path folder = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
        const fs::path file = folder / "session.jsonl";
        std::ofstream out(file, std::ios::binary);
        std::string rendered;
        while (rendered.size() < 1500) {
            rendered +=
                R"([ 42%] Building CXX object src/parser/lexer.cpp.o\nwarning: unused variable 'y' [-Wunused-variable]\n)"
                R"( - Primary working directory: /work/project\n - Is a git repository: yes\n)";
        }
        std::size_t written = 0;
        for (int i = 0; written < kFileBytes; ++i) {
            std::string line;
            switch (i % 10) {
                case 0:
                    line = common("user", i) + R"(,"message":{"role":"user","content":"please look at the build )" +
                           std::to_string(i) + R"("}})";
                    break;
                case 1:
                    line =
                        common("assistant", i) +
                        R"(,"message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Looking at it now."},{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"make"}}],"usage":{"input_tokens":10,"output_tokens":20}}})";
                    break;
                case 2:
                    line =
                        R"({"type":"file-history-snapshot","messageId":"m)" + std::to_string(i) +
                        R"(","snapshot":{"trackedFileBackups":{"src/main.cpp":{"backupFileName":"abc@v2","version":2,"backupTime":"2026-02-03T04:05:06.789Z"}},"timestamp":"2026-02-03T04:05:06.789Z"},"isSnapshotUpdate":false})";
                    break;
                case 3:
                    line =
                        R"({"type":"queue-operation","operation":"enqueue","timestamp":"2026-02-03T04:05:06.789Z","sessionId":"0a1b2c3d-4e5f-4789-abcd-ef0123456789","content":"next"})";
                    break;
                default:
                    line =
                        R"({"parentUuid":"5d0c4a3e-8f1b-4c55-9a6e-)" + std::to_string(100000000000 + i) +
                        R"(","isSidechain":false,"attachment":{"type":"environment","snapshot":{"workingDirectory":"/work/project","isGitRepo":true,"platform":"linux"}},"type":"attachment","uuid":"ab0c1251-d078-4807-8e01-)" +
                        std::to_string(200000000000 + i) +
                        R"(","timestamp":"2026-02-03T04:05:06.789Z","rendered":[{"content":"<system-reminder>\n)" +
                        rendered + R"(</system-reminder>"}],"sessionId":"0a1b2c3d-4e5f-4789-abcd-ef0123456789"})";
                    break;
            }
            line += '\n';
            out << line;
            written += line.size();
        }
        return file;
    }();
    return path;
}

void BM_SplitTranscriptLines(benchmark::State& state) {
    const fs::path& path = transcript();
    for (auto _ : state) {
        std::size_t lines = 0;
        auto file = morvellan_server::system::fs::open_regular_file(path, morvellan_server::system::fs::Links::Follow);
        if (!file) {
            state.SkipWithError("cannot open the transcript");
            break;
        }
        auto read = morvellan_server::system::fs::read_utf8_lines(*file, std::size_t{64} << 20,
                                                                  [&](std::optional<std::string_view>) { ++lines; });
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_SplitTranscriptLines)->Unit(benchmark::kMillisecond);

void BM_ReadTranscript(benchmark::State& state) {
    const fs::path& path = transcript();
    for (auto _ : state) {
        auto conversation = claude::read_transcript(path);
        if (!conversation || conversation->messages.empty()) {
            state.SkipWithError("the transcript was not read");
            break;
        }
        benchmark::DoNotOptimize(conversation);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_ReadTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int result = morvellan_bench::run_with_ratios(argc, argv, {{"BM_ReadTranscript", "BM_SplitTranscriptLines"}});
    std::error_code error;
    fs::remove_all(transcript().parent_path(), error);
    return result;
}
