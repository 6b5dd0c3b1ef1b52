// Splitting a command line for the permission rules against one pass that copies the same text's
// blank-separated words into strings, at 1 KiB and at 1 MiB: the splitter's cost over the least a
// word list costs, and whether its cost per byte stays flat as the line grows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <string_view>
#include <vector>

#include "permissions/split.h"
#include "ratio_main.h"

namespace {

// A line of ordinary commands with quotes, separators, redirections and a nested script.
std::string command_line(std::size_t size) {
    const std::string_view pieces[] = {
        "cd 'app dir' && npm run build -- --mode=\"prod\" | tee build.log; ",
        "FOO=1 git -C repo log --oneline 2>/dev/null || echo 'no;log' ; ",
        "bash -lc 'make -j4 && ./test \"a|b\"' ; ",
        "grep -rn \"x\\\"y\" src | sort -u >/dev/null & ",
    };
    std::string line;
    for (std::size_t i = 0; line.size() < size; ++i) line += pieces[i % 4];
    line.resize(size);
    return line;
}

const std::string& line_of(std::size_t size) {
    static const std::string small = command_line(1u << 10);
    static const std::string large = command_line(1u << 20);
    return size == (1u << 10) ? small : large;
}

void BM_Split(benchmark::State& state) {
    const std::string& line = line_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(morvellan_server::permissions::split_shell_command(line));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// The anchor: the blank-separated words copied into strings, nothing else looked at.
void BM_CopyWords(benchmark::State& state) {
    const std::string& line = line_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::string> words;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == ' ') {
                if (i > start) words.emplace_back(line, start, i - start);
                start = i + 1;
            }
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// The 1 KiB line split 1024 times: the same bytes as one 1 MiB line, so the 1 MiB run over this
// one is the growth of the cost per byte.
void BM_SplitKiBTimes1024(benchmark::State& state) {
    const std::string& line = line_of(1u << 10);
    for (auto _ : state) {
        for (int i = 0; i < 1024; ++i)
            benchmark::DoNotOptimize(morvellan_server::permissions::split_shell_command(line));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size() * 1024));
}

BENCHMARK(BM_Split)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_CopyWords)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_SplitKiBTimes1024);

}  // namespace

int main(int argc, char** argv) {
    // The 1 MiB word lists are megabytes that glibc would hand back to the kernel after each run and
    // fault in again on the next, which made the baseline's time vary fourfold between runs: the
    // heap keeps its memory, so both sides time the splitting and copying.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_Split/1024", "BM_CopyWords/1024"},
                                             {"BM_Split/1048576", "BM_CopyWords/1048576"},
                                             {"BM_Split/1048576", "BM_SplitKiBTimes1024"}});
}
