// Codex app-server lines through the parser, against only reading each line into JSON (which the
// output reader does before the parser sees it): a streamed piece of the answer, which yields no
// event, and the completed answer, which yields its text. The parser's share must stay a small
// fraction of the read.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "provider/codex/parse.h"
#include "provider/turn/launch_input.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;
namespace codex = morvellan_server::provider::codex::parse;
namespace turn = morvellan_server::provider::turn;

namespace {

// Captured from codex 0.177.3 (server/tests/provider/codex/fixtures/text_turn.jsonl and a plan turn).
const std::string kDeltaLine =
    R"({"method":"item/agentMessage/delta","params":{"threadId":"01a2b6b4-825d-7952-9d6a-3bef82525619","turnId":"01a2b6b4-82ce-7aa1-a37b-136ad4d62594","itemId":"msg_1","delta":"Here it is.\n"},"emittedAtMs":1798361613469})";
const std::string kCompletedLine =
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","moderation":null,"id":"msg_1","text":"Hello from the stand-in.","phase":null,"memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1798361342183,"completedAtMs":1798361342184},"threadId":"01a2b6b0-5ecd-7e63-9afa-0d3f09a36758","turnId":"01a2b6b0-5f4c-72f0-bd5b-b462d3cafd23","contentTokenCount":null,"completedAtMs":1798361342184},"emittedAtMs":1798361342190})";

const turn::LaunchInput& launch() {
    static const turn::LaunchInput input = [] {
        turn::LaunchInput made;
        made.cwd = "/work/project";
        made.text = "say hello";
        return made;
    }();
    return input;
}

const turn::ParseContext kContext{.project_folder = "/work/project", .message_text = "say hello", .launch = &launch()};

void read_line(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto value = json::parse(line);
        benchmark::DoNotOptimize(value);
    }
}

void read_and_parse_line(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto value = json::parse(line);
        auto events = codex::parse_line(*value, kContext, "reply-1");
        benchmark::DoNotOptimize(events);
    }
}

// The parser alone on the line already read.
void BM_ParseCompleted(benchmark::State& state) {
    const auto value = json::parse(kCompletedLine);
    for (auto _ : state) {
        auto events = codex::parse_line(*value, kContext, "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ParseCompleted);

void BM_ReadDelta(benchmark::State& state) { read_line(state, kDeltaLine); }
BENCHMARK(BM_ReadDelta);
void BM_ReadAndParseDelta(benchmark::State& state) { read_and_parse_line(state, kDeltaLine); }
BENCHMARK(BM_ReadAndParseDelta);
void BM_ReadCompleted(benchmark::State& state) { read_line(state, kCompletedLine); }
BENCHMARK(BM_ReadCompleted);
void BM_ReadAndParseCompleted(benchmark::State& state) { read_and_parse_line(state, kCompletedLine); }
BENCHMARK(BM_ReadAndParseCompleted);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_ReadAndParseDelta", "BM_ReadDelta"},
                                             {"BM_ReadAndParseCompleted", "BM_ReadCompleted"},
                                             {"BM_ParseCompleted", "BM_ReadCompleted"}});
}
