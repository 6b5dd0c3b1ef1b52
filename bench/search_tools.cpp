// The search tools over a generated project of 5,000 files (50 MB, with a git-ignored build
// folder): grep for a rare word and for a regular expression against `grep -rn` and `git grep -n`
// of the same pattern, and glob "**/*.cc" against `git ls-files -co --exclude-standard`, the
// outside programs started through the process layer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness/tools/search.h"
#include "ratio_main.h"
#include "system/process/process.h"

namespace {

namespace stdfs = std::filesystem;
namespace search = morvellan_server::harness::tools::search;
namespace process = morvellan_server::system::process;

constexpr const char* kRareWord = "zebracorn";
constexpr const char* kExpression = "fn_q[a-z]*x_9[0-9]{2}\\(";

// The outside program's output, read whole; empty when it could not start.
std::string run(const stdfs::path& cwd, std::vector<std::string> args) {
    process::Command command;
    command.program = args.front();
    command.args.assign(args.begin() + 1, args.end());
    command.cwd = cwd;
    command.set_env("GIT_CONFIG_NOSYSTEM", "1");
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    auto child = process::spawn(command);
    if (!child) return {};
    std::string out;
    char buffer[65536];
    for (;;) {
        auto got = process::read_some(child->stdout_pipe(), buffer, sizeof buffer);
        if (!got || *got == 0) break;
        out.append(buffer, *got);
    }
    (void)child->wait();
    return out;
}

class Project {
public:
    Project() {
        std::string pattern = (stdfs::temp_directory_path() / "morvellan-bench-search-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        std::mt19937 rng(7);
        const auto word = [&] {
            std::string w;
            for (int i = 0, n = 3 + int(rng() % 8); i < n; ++i) w += char('a' + rng() % 26);
            return w;
        };
        for (int i = 0; i < 5000; ++i) {
            const bool built = i % 10 == 9;
            const std::string folder = built ? "build/obj" + std::to_string(i % 7) : "src/m" + std::to_string(i % 50);
            const stdfs::path file = root_ / folder / ("f" + std::to_string(i) + (i % 3 ? ".cc" : ".h"));
            stdfs::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary);
            std::size_t size = 0;
            for (int line = 0; size < 10000; ++line) {
                std::string text = "    auto " + word() + " = fn_" + word() + "_" + std::to_string(rng() % 1000) + "(" +
                                   word() + ", " + word() + ");";
                if (i % 500 == 3 && line == 40) text += " // " + std::string(kRareWord);
                text += "\n";
                size += text.size();
                out << text;
            }
        }
        std::ofstream(root_ / ".gitignore") << "build/\n";
        run(root_, {"git", "init", "-q"});
        run(root_, {"git", "add", "-A"});
    }
    ~Project() {
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }
    const stdfs::path& root() const { return root_; }

private:
    stdfs::path root_;
};

const Project& project() {
    static const Project p;
    return p;
}

void grep_ours(benchmark::State& state, const char* pattern) {
    const auto& root = project().root();
    for (auto _ : state) {
        auto out = search::grep(pattern, root, std::nullopt, false, root);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
}

void grep_gnu(benchmark::State& state, const char* pattern) {
    const auto& root = project().root();
    for (auto _ : state) benchmark::DoNotOptimize(run(root, {"grep", "-rnE", pattern, "."}));
}

void grep_git(benchmark::State& state, const char* pattern) {
    const auto& root = project().root();
    for (auto _ : state) benchmark::DoNotOptimize(run(root, {"git", "grep", "-nE", pattern}));
}

void BM_GrepWord(benchmark::State& state) { grep_ours(state, kRareWord); }
void BM_GnuGrepWord(benchmark::State& state) { grep_gnu(state, kRareWord); }
void BM_GitGrepWord(benchmark::State& state) { grep_git(state, kRareWord); }
void BM_GrepExpression(benchmark::State& state) { grep_ours(state, kExpression); }
void BM_GnuGrepExpression(benchmark::State& state) { grep_gnu(state, kExpression); }
void BM_GitGrepExpression(benchmark::State& state) { grep_git(state, kExpression); }

void BM_Glob(benchmark::State& state) {
    const auto& root = project().root();
    for (auto _ : state) benchmark::DoNotOptimize(search::glob("**/*.cc", root, root));
}

void BM_GitListing(benchmark::State& state) {
    const auto& root = project().root();
    for (auto _ : state) benchmark::DoNotOptimize(run(root, {"git", "ls-files", "-co", "--exclude-standard"}));
}

BENCHMARK(BM_GrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuGrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitGrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuGrepExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitGrepExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glob)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitListing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    project();
    // Real-time benchmarks carry "/real_time" in their names.
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_GrepWord/real_time", "BM_GnuGrepWord/real_time"},
                                             {"BM_GrepWord/real_time", "BM_GitGrepWord/real_time"},
                                             {"BM_GrepExpression/real_time", "BM_GnuGrepExpression/real_time"},
                                             {"BM_GrepExpression/real_time", "BM_GitGrepExpression/real_time"},
                                             {"BM_Glob/real_time", "BM_GitListing/real_time"}});
}
