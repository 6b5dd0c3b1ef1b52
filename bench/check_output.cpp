// Reading a check command's output for its test count and failures, over 1 MiB of pytest -q output
// with 5,000 failures, against splitting the same text at its line feeds: the reading stays one
// linear pass.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "checks/parse.h"
#include "ratio_main.h"

namespace parse = morvellan_server::checks::parse;

namespace {

const std::string& pytest_output() {
    static const std::string text = [] {
        constexpr int kFailures = 5000;
        std::string out;
        for (int i = 0; i < 100; ++i) out += std::string(50, i % 7 ? '.' : 'F') + " [" + std::to_string(i) + "%]\n";
        out += "=================================== FAILURES ===================================\n";
        std::string summary = "=========================== short test summary info ============================\n";
        for (int i = 0; i < kFailures; ++i) {
            const std::string name = "test_case_" + std::to_string(i);
            const std::string file = "tests/test_module_" + std::to_string(i % 40) + ".py";
            summary += "FAILED " + file + "::" + name + " - assert " + std::to_string(i) + " == 2\n";
            if (out.size() + summary.size() < (1u << 20) - 200)
                out += "________________________________ " + name +
                       " ________________________________\n\n"
                       "    def " +
                       name + "():\n>       assert " + std::to_string(i) + " == 2\nE       assert " +
                       std::to_string(i) + " == 2\n\n" + file + ":3: AssertionError\n";
        }
        out += summary;
        out += std::to_string(kFailures) + " failed, 1200 passed in 3.21s\n";
        return out;
    }();
    return text;
}

void BM_ReadCheckOutput(benchmark::State& state) {
    const std::string& text = pytest_output();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse::count_tests(text));
        benchmark::DoNotOptimize(parse::find_failures(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCheckOutput)->Unit(benchmark::kMillisecond);

void BM_SplitLines(benchmark::State& state) {
    const std::string& text = pytest_output();
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.emplace_back(text.data() + start, end - start);
            start = end + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ReadCheckOutput", "BM_SplitLines"}});
}
