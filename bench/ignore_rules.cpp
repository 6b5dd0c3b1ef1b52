// The project watcher's decision on 100,000 changed paths against a root whose .gitignore holds 200
// patterns, against the same paths asked of one `git check-ignore --no-index --stdin` through the
// process layer. The paths are not on disk, so each counts as a file, for git as for the watcher.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "git_repository.h"
#include "ratio_main.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "watch/ignore.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path root;
    std::vector<std::string> paths;
    std::string input;
};

const Fixture& fixture() {
    static const Fixture made = [] {
        Fixture f;
        std::string pattern = (fs::temp_directory_path() / "bench-ignore-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("HOME", pattern.c_str(), 1);
        f.root = fs::path(pattern) / "repo";
        if (!morvellan_bench::git_out(pattern, {"init", "-q", "-b", "main", f.root.string()})) std::abort();
        std::string ignore;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            ignore += "*.ext" + n + "\n";
            ignore += "/build" + n + "/\n";
            ignore += "docs/**/gen" + n + ".md\n";
            ignore += "dir" + n + "/*.o\n";
            ignore += "!keep" + n + ".ext" + n + "\n";
        }
        morvellan_bench::write_file(f.root / ".gitignore", ignore);
        for (int i = 0; i < 100'000; ++i) {
            const std::string n = std::to_string(i % 60);
            std::string path;
            switch (i % 5) {
                case 0: path = "src/mod" + n + "/file" + std::to_string(i) + ".ext" + n; break;
                case 1: path = "build" + n + "/out/obj" + std::to_string(i) + ".bin"; break;
                case 2: path = "docs/a/b/gen" + n + ".md"; break;
                case 3: path = "dir" + n + "/part" + std::to_string(i) + ".o"; break;
                default: path = "lib/keep" + n + ".ext" + n; break;
            }
            f.input += path + "\n";
            f.paths.push_back(std::move(path));
        }
        return f;
    }();
    return made;
}

void BM_IsReportableChange(benchmark::State& state) {
    const Fixture& f = fixture();
    const morvellan_server::watch::RootIgnoreRules rules = morvellan_server::watch::ignore_rules(f.root);
    if (rules.empty()) {
        state.SkipWithError("no rules were read");
        return;
    }
    std::vector<fs::path> absolute, relative;
    for (const std::string& path : f.paths) {
        relative.emplace_back(path);
        absolute.emplace_back(f.root / path);
    }
    for (auto _ : state) {
        std::size_t reported = 0;
        for (std::size_t i = 0; i < relative.size(); ++i)
            reported += morvellan_server::watch::is_reportable_change(rules, absolute[i], relative[i]) ? 1 : 0;
        benchmark::DoNotOptimize(reported);
    }
}
BENCHMARK(BM_IsReportableChange)->Unit(benchmark::kMillisecond);

void BM_GitCheckIgnore(benchmark::State& state) {
    namespace process = morvellan_server::system::process;
    const Fixture& f = fixture();
    for (auto _ : state) {
        process::Command command;
        command.program = "git";
        command.args = {"check-ignore", "--no-index", "--stdin"};
        command.cwd = f.root;
        command.stdin_stream = process::PipeStream{};
        command.stdout_stream = process::PipeStream{};
        command.stderr_stream = process::PipeStream{};
        auto child = process::spawn(command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        auto capture = process::capture_output(
            *child, {.deadline = std::chrono::steady_clock::time_point::max(), .input = f.input});
        if (!capture || capture->out.empty()) {
            state.SkipWithError("git check-ignore gave nothing");
            return;
        }
        benchmark::DoNotOptimize(capture->out);
    }
}
BENCHMARK(BM_GitCheckIgnore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_IsReportableChange", "BM_GitCheckIgnore"}});
}
