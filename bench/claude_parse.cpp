// One streamed text piece of Claude Code's output through the parser, against only reading that line
// into JSON (which the output reader does before the parser sees it). The parser's share must stay a
// small fraction of the read, and must not grow with the reply: it keeps no state between lines.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "provider/claude/parse/stream.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;
namespace claude = morvellan_server::provider::claude::parse;

namespace {

// Captured from the CLI (server/tests/provider/claude/fixtures/text_turn.jsonl).
const std::string kDeltaLine =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}},"session_id":"96377753-14b3-410c-8b9f-0140330bc264","parent_tool_use_id":null,"uuid":"b9366628-053f-444a-a3f8-a1cb3c2acec7","api_message_id":"msg_0001"})";

void BM_ReadLine(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kDeltaLine);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadLine);

void BM_ReadAndParseLine(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kDeltaLine);
        auto events = claude::parse_line(*value, "/work/project", "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ReadAndParseLine);

// The parser alone on a line already read, early and late in a long answer: the same work.
void BM_ParseLine(benchmark::State& state) {
    const auto value = json::parse(kDeltaLine);
    for (auto _ : state) {
        auto events = claude::parse_line(*value, "/work/project", "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ParseLine);

void BM_ParseLineAfterLongReply(benchmark::State& state) {
    const auto value = json::parse(kDeltaLine);
    // Ten thousand pieces parsed before: nothing carries over into the next call.
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(claude::parse_line(*value, "/work/project", "reply-1"));
    for (auto _ : state) {
        auto events = claude::parse_line(*value, "/work/project", "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ParseLineAfterLongReply);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_ReadAndParseLine", "BM_ReadLine"},
                                             {"BM_ParseLine", "BM_ReadLine"},
                                             {"BM_ParseLineAfterLongReply", "BM_ParseLine"}});
}
