// The bounded-waits check of a mebibyte of shell script against tokenizing the same text once: the
// check tokenizes it, walks its loops and reads its nested scripts again, and should cost only a
// few tokenizations.
#include "plugins/builtin/bounded_waits.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "plugins/builtin/shell.h"
#include "ratio_main.h"

namespace {

namespace bounded_waits = morvellan_server::plugins::builtin::bounded_waits;
namespace shell = morvellan_server::plugins::builtin::shell;

// Loops that read, bounded waits, substitutions, a script fed through a here-document, plain
// commands: a script that passes, so that the whole of it is looked at.
const std::string& script() {
    static const std::string text = [] {
        const std::string_view pieces[] = {
            "while read -r line; do echo \"$line\" | grep -q x && break; done < input.txt\n",
            "timeout 300 sh -c 'until curl -s localhost:3000; do sleep 2; done'\n",
            "version=$(git describe --tags $(git rev-list --max-count=1 HEAD)) && echo \"v$version\"\n",
            "bash <<'EOF'\nfor f in *.log; do wc -l \"$f\"; done\ncount=$((count + 1))\nEOF\n",
            "FOO=1 env -u HOME nice -n 5 make -j4 2>&1 | tee build.log; [ -f out ] || exit 1\n",
            "eval \"$(ssh-agent -s)\" && `which cargo` build --release # build it\n",
        };
        std::string t;
        for (std::size_t i = 0; t.size() < (1u << 20); ++i) t += pieces[i % std::size(pieces)];
        return t;
    }();
    return text;
}

void BM_CheckCommand(benchmark::State& state) {
    const std::string& text = script();
    for (auto _ : state) benchmark::DoNotOptimize(bounded_waits::check_command(text, false, 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Tokenize(benchmark::State& state) {
    const std::string& text = script();
    for (auto _ : state) benchmark::DoNotOptimize(shell::tokenize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CheckCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_CheckCommand", "BM_Tokenize"}});
}
