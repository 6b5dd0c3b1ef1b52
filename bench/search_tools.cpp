// The search tools over a generated project of 5,000 files (50 MB, with a git-ignored build
// folder): grep for a rare word and for a regular expression against `grep -rn` (kept out of the
// ignored folder, as the walker is) and `git grep -n` of the same pattern, and glob "**/*.cc"
// against `git ls-files -co --exclude-standard`, the outside programs started through the process
// layer. Then the same over a real tree (`--tree=PATH`, /usr/include unless given), copied once
// into a git repository of hard links and read once before timing, so a cold cache does not count.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <utility>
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

// The outside program's output, read whole (empty when it could not start), and whether it ran
// and exited with 0.
struct Ran {
    std::string out;
    bool ok = false;
};

Ran run_checked(const stdfs::path& cwd, std::vector<std::string> args) {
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
    Ran ran;
    char buffer[65536];
    for (;;) {
        auto got = process::read_some(child->stdout_pipe(), buffer, sizeof buffer);
        if (!got || *got == 0) break;
        ran.out.append(buffer, *got);
    }
    const auto status = child->wait();
    ran.ok = status && status->success();
    return ran;
}

std::string run(const stdfs::path& cwd, std::vector<std::string> args) { return run_checked(cwd, std::move(args)).out; }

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
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            run(root, {"grep", "-rnE", "--exclude-dir=.git", "--exclude-dir=build", pattern, "."}));
    }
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

// The tree the real-tree cases search: set from --tree before the benchmarks run.
stdfs::path real_tree_source = "/usr/include";

// A git repository holding the real tree as hard links (a copy where links cannot be made), with
// every file read once, so the timed runs find the page cache warm.
class RealTree {
public:
    RealTree() {
        std::string pattern = (stdfs::temp_directory_path() / "morvellan-bench-tree-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = stdfs::path(pattern) / "tree";
        std::error_code ec;
        if (!stdfs::is_directory(real_tree_source, ec)) {
            error_ = real_tree_source.string() + " is not a folder";
            return;
        }
        const std::string from = (real_tree_source / ".").string();
        // cp -al fails where a link cannot be made (the temporary folder on another file system,
        // or links to another owner's files refused); what it made then gives way to a plain copy.
        if (!run_checked("/", {"cp", "-al", from, root_.string()}).ok) {
            stdfs::remove_all(root_, ec);
            if (!run_checked("/", {"cp", "-a", from, root_.string()}).ok) {
                // A half tree would time something else: the run stops.
                std::fprintf(stderr, "search_tools: %s could not be copied into %s\n", real_tree_source.c_str(),
                             root_.c_str());
                stdfs::remove_all(root_.parent_path(), ec);
                std::exit(1);
            }
        }
        run(root_, {"git", "init", "-q"});
        run(root_, {"git", "add", "-A"});
        if (run(root_, {"git", "rev-parse", "--is-inside-work-tree"}) != "true\n") {
            error_ = "no git repository could be made of " + real_tree_source.string();
            return;
        }
        std::vector<char> buffer(1 << 20);
        for (auto it = stdfs::recursive_directory_iterator(root_, stdfs::directory_options::skip_permission_denied, ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            std::ifstream in(it->path(), std::ios::binary);
            while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {}
        }
    }
    ~RealTree() {
        std::error_code ec;
        stdfs::remove_all(root_.parent_path(), ec);
    }
    const stdfs::path& root() const { return root_; }
    // Why the tree cannot be searched; empty when it can.
    const std::string& error() const { return error_; }

private:
    stdfs::path root_;
    std::string error_;
};

// Made on first use, so that runs filtered to the other cases do not pay for it.
const RealTree* real_tree(benchmark::State& state) {
    static const RealTree tree;
    if (!tree.error().empty()) {
        state.SkipWithError(tree.error().c_str());
        return nullptr;
    }
    return &tree;
}

void BM_TreeGrepWord(benchmark::State& state) {
    const RealTree* tree = real_tree(state);
    if (tree == nullptr) return;
    for (auto _ : state) {
        auto out = search::grep(kRareWord, tree->root(), std::nullopt, false, tree->root());
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
}

void BM_TreeGnuGrepWord(benchmark::State& state) {
    const RealTree* tree = real_tree(state);
    if (tree == nullptr) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(tree->root(), {"grep", "-rn", "--exclude-dir=.git", kRareWord, "."}));
    }
}

void BM_TreeGlob(benchmark::State& state) {
    const RealTree* tree = real_tree(state);
    if (tree == nullptr) return;
    for (auto _ : state) benchmark::DoNotOptimize(search::glob("**/*.h", tree->root(), tree->root()));
}

void BM_TreeGitListing(benchmark::State& state) {
    const RealTree* tree = real_tree(state);
    if (tree == nullptr) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(tree->root(), {"git", "ls-files", "-co", "--exclude-standard"}));
    }
}

BENCHMARK(BM_GrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuGrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitGrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuGrepExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitGrepExpression)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glob)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitListing)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeGrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeGnuGrepWord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeGlob)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeGitListing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // --tree=PATH is ours; the rest goes to the benchmark library.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--tree=", 7) == 0)
            real_tree_source = argv[i] + 7;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    project();
    // Real-time benchmarks carry "/real_time" in their names.
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_GrepWord/real_time", "BM_GnuGrepWord/real_time"},
                                             {"BM_GrepWord/real_time", "BM_GitGrepWord/real_time"},
                                             {"BM_GrepExpression/real_time", "BM_GnuGrepExpression/real_time"},
                                             {"BM_GrepExpression/real_time", "BM_GitGrepExpression/real_time"},
                                             {"BM_Glob/real_time", "BM_GitListing/real_time"},
                                             {"BM_TreeGrepWord/real_time", "BM_TreeGnuGrepWord/real_time"},
                                             {"BM_TreeGlob/real_time", "BM_TreeGitListing/real_time"}});
}
