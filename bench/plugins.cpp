// Every turn start lists the plugins: 100 plugin folders, each with its manifest under this
// application's own name and a hooks file.
// Listing them must cost at most 1.5 times listing the folder and reading the same files with
// plain calls.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/loader.h"
#include "ratio_main.h"
#include "settings/settings.h"

namespace plugins = morvellan_server::plugins;

namespace {

constexpr int kPlugins = 100;

const std::filesystem::path& plugins_folder() {
    static const std::filesystem::path folder = [] {
        std::string made = (std::filesystem::temp_directory_path() / "bench-plugins-XXXXXX").string();
        if (::mkdtemp(made.data()) == nullptr) std::abort();
        for (int i = 0; i < kPlugins; ++i) {
            const auto plugin = std::filesystem::path(made) / ("plugin-" + std::to_string(i));
            std::filesystem::create_directories(plugin / "hooks");
            std::filesystem::create_directories(plugin / ".morvellan-plugin");
            std::ofstream(plugin / ".morvellan-plugin" / "plugin.json")
                << R"({"name":"Plugin )" << i
                << R"(","version":"1.0.0","description":"Checks what the agent does","hooks":"hooks/hooks.json",)"
                << R"("apps":{"tracker":{"id":"T-)" << i << R"(","required":false}}})";
            std::ofstream(plugin / "hooks" / "hooks.json")
                << R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"./check.sh",)"
                << R"("timeout":10},{"type":"builtin","name":"boundedWaits"}]}],)"
                << R"("Stop":[{"hooks":[{"type":"command","command":"./notify.sh \"$MORVELLAN_THREAD\""}]}],)"
                << R"("SessionEnd":[{"hooks":[{"command":"./cleanup.sh","timeoutSec":30}]}]}})";
            // Installed plugins are not written in the moment they are listed.
            const auto installed = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
            std::filesystem::last_write_time(plugin / ".morvellan-plugin" / "plugin.json", installed);
            std::filesystem::last_write_time(plugin / "hooks" / "hooks.json", installed);
        }
        return std::filesystem::path(made);
    }();
    return folder;
}

void BM_LoadPlugins(benchmark::State& state) {
    morvellan_server::settings::Settings settings;
    settings.pluginsDir = plugins_folder().string();
    for (auto _ : state) {
        auto listed = plugins::load_plugins(settings);
        if (listed.size() != kPlugins) state.SkipWithError("not listed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_LoadPlugins)->Unit(benchmark::kMicrosecond);

std::string read_plain(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

void BM_ReadPluginFiles(benchmark::State& state) {
    const std::string root = plugins_folder().string();
    for (auto _ : state) {
        std::size_t total = 0;
        DIR* dir = ::opendir(root.c_str());
        while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
            if (entry->d_name[0] == '.') continue;
            const std::string plugin = root + "/" + entry->d_name;
            total += read_plain(plugin + "/.morvellan-plugin/plugin.json").size();
            total += read_plain(plugin + "/hooks/hooks.json").size();
        }
        if (dir) ::closedir(dir);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReadPluginFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_LoadPlugins", "BM_ReadPluginFiles"}});
}
