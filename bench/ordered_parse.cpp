// Reading one wide JSON object with its members in order, against an array of as many one-member
// objects: both should cost time in proportion to their size.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;

namespace {

constexpr int kMembers = 80000;

std::string wide_object() {
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i) {
        if (i > 0) text += ',';
        text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

std::string array_of_objects() {
    std::string text = "[";
    for (int i = 0; i < kMembers; ++i) {
        if (i > 0) text += ',';
        text += "{\"member" + std::to_string(i) + "\":" + std::to_string(i) + "}";
    }
    return text + "]";
}

void BM_WideObject(benchmark::State& state) {
    const std::string text = wide_object();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_ordered(text));
}
BENCHMARK(BM_WideObject)->Unit(benchmark::kMillisecond);

void BM_ArrayOfObjects(benchmark::State& state) {
    const std::string text = array_of_objects();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse_ordered(text));
}
BENCHMARK(BM_ArrayOfObjects)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_WideObject", "BM_ArrayOfObjects"}});
}
