// The API bridge's answer text through the api parser, against only reading the line into JSON
// (which the output reader does before the parser sees it). Text deltas are the bridge's most
// frequent line; the parser must add at most half of the read to it.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "provider/api/turn/turn.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;
namespace api = morvellan_server::provider::api::turn;

namespace {

// 200 bytes, as the bridge writes a streamed piece of the answer.
const std::string kTextLine = [] {
    const std::string head = R"({"delta":")", tail = R"(","type":"api.text"})";
    std::string delta;
    while (delta.size() < 200 - head.size() - tail.size()) delta += "The parser reads the line once. ";
    delta.resize(200 - head.size() - tail.size());
    return head + delta + tail;
}();

const morvellan_server::provider::turn::ParseContext kContext{.project_folder = "/work/project"};

void BM_ReadText(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kTextLine);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadText);

void BM_ReadAndParseText(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kTextLine);
        auto events = api::parse_line(*value, kContext, "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ReadAndParseText);

}  // namespace

int main(int argc, char** argv) {
    if (kTextLine.size() != 200) return 1;
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ReadAndParseText", "BM_ReadText"}});
}
