// The working-tree changes of a project of 10,000 tracked files (100 modified, 1,000 untracked and
// already counted), against the same three git runs made through the process layer and drained.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "ratio_main.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "workspace/git.h"

namespace {

namespace fs = std::filesystem;
namespace process = morvellan_server::system::process;

std::string git_out(const fs::path& folder, const std::vector<std::string>& args) {
    process::Command command;
    command.program = "git";
    command.args = args;
    command.cwd = folder;
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    auto child = process::spawn(command);
    if (!child) return {};
    auto capture = process::capture_output(*child, {.deadline = std::chrono::steady_clock::time_point::max()});
    return capture ? capture->out : std::string();
}

void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The folder the repository was made in, removed at the end.
fs::path made_in;

const fs::path& project() {
    static const fs::path top = [] {
        std::string pattern = (fs::temp_directory_path() / "bench-git-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        const fs::path dir = pattern;
        made_in = dir;
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("HOME", dir.c_str(), 1);
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(name, "Bench", 1);
        for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(name, "bench@example.com", 1);
        const fs::path repo = dir / "repo";
        git_out(dir, {"init", "-q", "-b", "main", repo.string()});
        for (int i = 0; i < 10'000; ++i) {
            write(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
                  "line one\nline two\nline " + std::to_string(i) + "\n");
        }
        git_out(repo, {"add", "-A"});
        git_out(repo, {"commit", "-q", "-m", "files"});
        for (int i = 0; i < 10'000; i += 100) {
            write(repo / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"), "changed\nlines\n");
        }
        for (int i = 0; i < 1'000; ++i) write(repo / "new" / ("n" + std::to_string(i) + ".txt"), "a\nb\n");
        return repo;
    }();
    return top;
}

void BM_ProjectChanges(benchmark::State& state) {
    const fs::path& repo = project();
    auto warm = morvellan_server::workspace::git::project_changes(repo);
    if (!warm || warm->size() != 1'100) {
        state.SkipWithError(warm ? "unexpected changes" : warm.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto changes = morvellan_server::workspace::git::project_changes(repo);
        benchmark::DoNotOptimize(changes);
    }
}
BENCHMARK(BM_ProjectChanges)->Unit(benchmark::kMillisecond);

void BM_BareGitRuns(benchmark::State& state) {
    const fs::path& repo = project();
    for (auto _ : state) {
        benchmark::DoNotOptimize(git_out(repo, {"rev-parse", "--show-prefix"}));
        benchmark::DoNotOptimize(git_out(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."}));
        benchmark::DoNotOptimize(git_out(repo, {"diff", "HEAD", "--numstat", "-z", "--relative"}));
    }
}
BENCHMARK(BM_BareGitRuns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int code = morvellan_bench::run_with_ratios(argc, argv, {{"BM_ProjectChanges", "BM_BareGitRuns"}});
    std::error_code error;
    if (!made_in.empty()) fs::remove_all(made_in, error);
    return code;
}
