// Scrubbing 1 MiB of typical agent output (JSON lines with paths and a few tokens) against one
// PCRE2 JIT match pass of the same rules over the same text: what building the scrubbed text
// costs beyond finding the matches.
#include "logging/scrub.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "ratio_main.h"

namespace scrub = morvellan_server::logging::scrub;

namespace {

std::vector<std::string> agent_lines() {
    std::mt19937 rng(42);
    const char* tools[] = {"Read", "Edit", "Bash", "Grep", "Glob"};
    const char* dirs[] = {"src/orchestration/turn", "server/src/logging", "web/assets/js", "tests/peers", "docs"};
    auto id = [&](int n) {
        static const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string s;
        for (int i = 0; i < n; ++i) s += alnum[rng() % 62];
        return s;
    };
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (int i = 0; total < (1u << 20); ++i) {
        const std::string path =
            "/home/dev/projects/app/" + std::string(dirs[rng() % 5]) + "/file_" + std::to_string(i % 97) + ".rs";
        std::string line;
        switch (i % 6) {
            case 0:
                line =
                    R"({"type":"assistant","message":{"id":"msg_)" + id(24) +
                    R"(","role":"assistant","content":[{"type":"text","text":"Looking at )" + path +
                    R"(, the function that reads the settings returns early when the file is missing."}]},"session_id":")" +
                    id(36) + "\"}";
                break;
            case 1:
                line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_)" + id(24) +
                       R"(","name":")" + tools[rng() % 5] + R"(","input":{"file_path":")" + path + R"("}}]}})";
                break;
            case 2:
                line =
                    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_)" + id(24) +
                    R"(","content":"   1\tuse std::fs;\n   2\tuse std::path::Path;\n   3\t\n   4\tpub fn load(path: &Path) -> Result<String, String> {\n   5\t    fs::read_to_string(path).map_err(|e| e.to_string())\n   6\t}"}]}})";
                break;
            case 3:
                line =
                    R"({"type":"system","subtype":"status","cwd":"/home/dev/projects/app","model":"model-large","tools":["Read","Edit","Bash"]})";
                break;
            case 4:
                line = R"({"type":"result","subtype":"success","duration_ms":)" + std::to_string(rng() % 100000) +
                       R"(,"usage":{"input_tokens":)" + std::to_string(rng() % 50000) + R"(,"output_tokens":)" +
                       std::to_string(rng() % 5000) + "}}";
                break;
            default:
                // Now and then a line carries a secret.
                if (i % 60 == 5)
                    line = R"({"type":"tool_result","content":"export GITHUB_TOKEN=ghp_)" + id(36) + R"("})";
                else if (i % 60 == 11)
                    line = R"({"headers":"Authorization: Bearer )" + id(40) + R"("})";
                else
                    line =
                        R"({"type":"stream_event","event":{"delta":{"text":"Running cargo test in )" + path + R"("}}})";
                break;
        }
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

const std::vector<std::string>& lines() {
    static const std::vector<std::string> l = agent_lines();
    return l;
}

const std::string& whole() {
    static const std::string w = [] {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }();
    return w;
}

void BM_ScrubText(benchmark::State& state) {
    const std::string& text = whole();
    for (auto _ : state) benchmark::DoNotOptimize(scrub::scrub_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrubText)->Unit(benchmark::kMillisecond);

void BM_MatchPass(benchmark::State& state) {
    const std::string& text = whole();
    for (auto _ : state) benchmark::DoNotOptimize(scrub::count_matches(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MatchPass)->Unit(benchmark::kMillisecond);

// The same text as the log writer sees it: one line at a time.
void BM_ScrubLines(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& l : lines()) benchmark::DoNotOptimize(scrub::scrub_text(l));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * whole().size()));
}
BENCHMARK(BM_ScrubLines)->Unit(benchmark::kMillisecond);

void BM_MatchPassLines(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& l : lines()) benchmark::DoNotOptimize(scrub::count_matches(l));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * whole().size()));
}
BENCHMARK(BM_MatchPassLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_ScrubText", "BM_MatchPass"}, {"BM_ScrubLines", "BM_MatchPassLines"}});
}
