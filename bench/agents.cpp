// Every turn start lists the chat's custom agents: a project with 50 agent files of its own beside
// 50 global ones. Listing them must cost at most 1.5 times reading the same 100 files with plain
// calls (the global ones come from memory, the project's are read afresh each time).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/watch.h"
#include "ratio_main.h"
#include "server.h"
#include "server_home.h"
#include "threads/ops.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEach = 50;

void write_agents(const fs::path& folder, const std::string& prefix) {
    fs::create_directories(folder);
    for (int i = 0; i < kEach; ++i) {
        const std::string name = prefix + "-" + std::to_string(i);
        std::ofstream(folder / (name + ".md"))
            << "---\nname: " << name << " agent\ndescription: Reviews the changes of a turn and says what is wrong\n"
            << "model: anthropic/claude-sonnet\nmode: " << (i % 5 == 0 ? "primary" : "subagent") << "\n---\n\n"
            << "You review code. Read the diff, run the tests, and list each problem with its file and line.\n"
            << "Keep to what the change touches; say nothing about style the project does not ask for.\n";
    }
}

struct Setup {
    morvellan_bench::ServerHome home;
    fs::path global;
    fs::path project;
    std::string project_id;

    Setup() {
        global = home.server->custom_agents->folder();
        project = home.home / "project";
        write_agents(global, "global");
        write_agents(project / ".morvellan" / "agents", "project");
        morvellan_server::agents::reload_agents_folder(*home.server->custom_agents);
        auto added = morvellan_server::threads::ops::add_project(*home.server, project.string());
        if (!added) std::abort();
        project_id = added->id;
    }
};

Setup& setup() {
    static Setup made;
    return made;
}

void BM_ListAgents(benchmark::State& state) {
    Setup& s = setup();
    const std::optional<std::string> id = s.project_id;
    for (auto _ : state) {
        auto listed = s.home.server->list_agents(id);
        if (listed.size() != 2 * kEach) state.SkipWithError("not listed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListAgents)->Unit(benchmark::kMicrosecond);

std::size_t read_plain(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
    return bytes.size();
}

std::size_t read_folder(const std::string& folder) {
    std::size_t total = 0;
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        total += read_plain(folder + "/" + entry->d_name);
    }
    if (dir) ::closedir(dir);
    return total;
}

void BM_ReadAgentFiles(benchmark::State& state) {
    Setup& s = setup();
    const std::string global = s.global.string();
    const std::string project = (s.project / ".morvellan" / "agents").string();
    for (auto _ : state) {
        std::size_t total = read_folder(global) + read_folder(project);
        if (total == 0) state.SkipWithError("nothing read");
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadAgentFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ListAgents", "BM_ReadAgentFiles"}});
}
