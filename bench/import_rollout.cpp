// Reading a Codex rollout for import, against only reading the same file's lines through the same
// 8 KiB buffer. A rollout is mostly lines the import never parses (the model's own items, world
// state, token counts, command output); those must cost little more than being split off. The
// lines are shaped like those Codex 0.177.3 writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "import/codex.h"
#include "ratio_main.h"
#include "system/fs/read_file.h"

namespace fs = std::filesystem;
namespace codex = morvellan_server::import::codex;

namespace {

constexpr std::size_t kFileBytes = std::size_t{200} << 20;
// The import's bound on one line.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
constexpr const char* kThread = "01a2bf48-e03d-73c2-93b7-be8e90d84d99";

std::string filler(std::size_t bytes, const std::string& unit) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
}

std::string stamp(int i) {
    return R"({"timestamp":"2026-12-29T00:52:34.)" + std::to_string(100 + i % 900) + R"(Z","ordinal":)" +
           std::to_string(i) + ",";
}

// One turn: a user message, a command run and its output, an answer, and the bookkeeping around them.
std::string turn(int& ordinal, int n) {
    const std::string id = std::string(R"("thread_id":")") + kThread + R"(","turn_id":"01a2bf48-e04d-77a0-bff8-)" +
                           std::to_string(100000000000 + n) + R"(")";
    const std::string output = filler(4000, R"(src/parser/lexer.cpp:12: warning: unused variable 'y'\n)");
    const std::string lines[] = {
        R"("type":"event_msg","payload":{"type":"task_started","turn_attribution":{"turn_trigger":"exec","parent_turn_id":null},)" +
            id + R"(,"model_context_window":258400}})",
        R"("type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":")" +
            filler(5000, R"(<skills_instructions>\n## Skills\nA skill is a set of local instructions. )") + R"("}]}})",
        R"("type":"world_state","payload":{"full":true,"state":{"environments":")" +
            filler(1800, R"(local cwd /work/project status available )") + R"("}}})",
        R"("type":"turn_context","payload":{"cwd":"/work/project","approval_policy":"on-request","model":"gpt-5.1-codex-mini","summary":")" +
            filler(1700, "auto ") + R"("}})",
        R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"please run the build )" +
            std::to_string(n) + R"("}]}})",
        R"("type":"event_msg","payload":{"type":"item_completed",)" + id +
            R"(,"item":{"type":"UserMessage","id":"u","content":[{"type":"text","text":"please run the build )" +
            std::to_string(n) + R"(","text_elements":[]}]},"started_at_ms":1798505554069}})",
        R"("type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":"{\"cmd\":\"make\"}","call_id":"call_1"}})",
        R"("type":"event_msg","payload":{"type":"exec_command_end","call_id":"call_1",)" + id +
            R"(,"exit_code":0,"aggregated_output":")" + output + R"("}})",
        R"("type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":")" + output +
            R"("}})",
        R"("type":"event_msg","payload":{"type":"item_completed",)" + id +
            R"(,"item":{"type":"AgentMessage","id":"msg_2","content":[{"type":"Text","text":"The build passed with one warning."}]}}})",
        R"("type":"response_item","payload":{"type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"The build passed with one warning.","annotations":[]}]}})",
        R"("type":"token_usage_record","payload":{)" + id +
            R"(,"model":"gpt-5.1-codex-mini","usage":{"input_tokens":100,"cached_input_tokens":30,"output_tokens":7}}})",
        R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":30,"output_tokens":7,"total_tokens":107}},"rate_limits":{"primary":{"used_percent":4.0,"window_minutes":300}}}})",
        R"("type":"event_msg","payload":{"type":"task_complete",)" + id +
            R"(,"last_agent_message":"The build passed with one warning.","duration_ms":135}})",
    };
    std::string text;
    for (const std::string& line : lines) text += stamp(ordinal++) + line + "\n";
    return text;
}

const fs::path& rollout() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "bench-rollout-XXXXXX").string();
        const fs::path folder = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::temp_directory_path();
        const fs::path file = folder / "rollout.jsonl";
        std::ofstream out(file, std::ios::binary);
        int ordinal = 0;
        std::string header =
            stamp(ordinal++) + R"("type":"session_meta","payload":{"id":")" + kThread +
            R"(","timestamp":"2026-12-29T00:52:33.983Z","cwd":"/work/project","originator":"codex_exec","cli_version":"0.177.3","source":"exec","thread_source":"user","base_instructions":")" +
            filler(21000, R"(You are a coding agent. )") + "\"}}\n";
        out << header;
        std::size_t written = header.size();
        for (int n = 0; written < kFileBytes; ++n) {
            const std::string text = turn(ordinal, n);
            out << text;
            written += text.size();
        }
        return file;
    }();
    return path;
}

void BM_ReadRolloutLines(benchmark::State& state) {
    const fs::path& path = rollout();
    for (auto _ : state) {
        std::size_t lines = 0;
        auto file = morvellan_server::system::fs::open_regular_file(path, morvellan_server::system::fs::Links::Follow);
        if (!file) {
            state.SkipWithError("cannot open the rollout");
            break;
        }
        auto read = morvellan_server::system::fs::read_utf8_lines_until(
            *file, kMaxLineBytes, codex::kRolloutBufferBytes,
            [&](std::optional<std::string_view>) { return ++lines != 0; });
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_ReadRolloutLines)->Unit(benchmark::kMillisecond);

void BM_ReadSession(benchmark::State& state) {
    const fs::path& path = rollout();
    for (auto _ : state) {
        auto conversation = codex::read_session(path, {});
        if (!conversation || conversation->messages.empty()) {
            state.SkipWithError("the rollout was not read");
            break;
        }
        benchmark::DoNotOptimize(conversation);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_ReadSession)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int result = morvellan_bench::run_with_ratios(argc, argv, {{"BM_ReadSession", "BM_ReadRolloutLines"}});
    std::error_code error;
    fs::remove_all(rollout().parent_path(), error);
    return result;
}
