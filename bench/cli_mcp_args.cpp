// The MCP arguments of one Claude Code and one Codex launch, each CLI configuring 50 servers of its
// own (one of them the same launch as a shared server of the application, so the files are read
// and matched), against parsing the same two files with the JSON and TOML readers alone. Runs at
// every launch of those CLIs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <toml++/toml.h>

#include "folders.h"
#include "json/value.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/relay/relay_info.h"
#include "ratio_main.h"
#include "system/fs/read_file.h"

namespace {

using namespace morvellan_server;
namespace fs = std::filesystem;

constexpr int kServers = 50;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Files {
    fs::path home, project, claude, codex;
};

// A private HOME with both CLIs' user files, a project folder and one shared server, once.
const Files& files() {
    static const Files made = [] {
        std::string pattern = (fs::temp_directory_path() / "morvellan-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        Files f{pattern, fs::path(pattern) / "proj", fs::path(pattern) / ".claude.json",
                fs::path(pattern) / ".codex" / "config.toml"};
        ::setenv("HOME", f.home.c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        ::unsetenv("CODEX_HOME");
        const fs::path dir = f.home / "app";
        set_folders({dir / "config", dir / "data", dir / "cache", dir / "state", dir / "logs"});
        provider::mcp::config::set_config_folder(dir / "config");
        write(dir / "config" / "mcp" / "shared.json",
              R"({"command":"/usr/bin/server-7","args":["--stdio"],"share":true})");
        provider::mcp::relay::set_relay_running();

        std::string claude = R"({"numStartups":12,"mcpServers":{)";
        std::string codex;
        for (int i = 0; i < kServers; ++i) {
            const std::string n = std::to_string(i);
            if (i > 0) claude += ',';
            claude += "\"server-" + n + "\":{\"type\":\"stdio\",\"command\":\"/usr/bin/server-" + n +
                      "\",\"args\":[\"--stdio\"],\"env\":{\"LEVEL\":\"" + n + "\"}}";
            codex += "[mcp_servers.server-" + n + "]\ncommand = \"/usr/bin/server-" + n +
                     "\"\nargs = [\"--stdio\"]\nenv = { LEVEL = \"" + n + "\" }\n\n";
        }
        // The shared launch has no environment: one server of each CLI matches it.
        claude += R"(,"same":{"command":"/usr/bin/server-7","args":["--stdio"]}},"projects":{")" + f.project.string() +
                  R"(":{"allowedTools":[],"mcpServers":{}}}})";
        codex += "[mcp_servers.same]\ncommand = \"/usr/bin/server-7\"\nargs = [\"--stdio\"]\n";
        write(f.claude, claude);
        write(f.codex, codex);
        fs::create_directories(f.project);
        return f;
    }();
    return made;
}

std::string read(const fs::path& path) {
    return system::fs::read_regular_file(path, 64 << 20, system::fs::Links::Follow).value_or("");
}

void BM_ClaudeLaunchArgs(benchmark::State& state) {
    const Files& f = files();
    const std::string folder = f.project.string();
    if (provider::mcp::clis::mcp_launch_args(types::AgentKind::Claude, folder, "chat").at(1).find("same") ==
        std::string::npos) {
        state.SkipWithError("the matching server was not relayed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider::mcp::clis::mcp_launch_args(types::AgentKind::Claude, folder, "chat"));
    }
}

void BM_ClaudeParseOnly(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        auto value = json::parse(read(f.claude));
        benchmark::DoNotOptimize(value);
    }
}

void BM_CodexLaunchArgs(benchmark::State& state) {
    const Files& f = files();
    const std::string folder = f.project.string();
    if (provider::mcp::clis::mcp_launch_args(types::AgentKind::Codex, folder, "chat").size() != 14) {
        state.SkipWithError("the matching server was not relayed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider::mcp::clis::mcp_launch_args(types::AgentKind::Codex, folder, "chat"));
    }
}

void BM_CodexParseOnly(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        auto table = toml::parse(read(f.codex));
        benchmark::DoNotOptimize(table);
    }
}

BENCHMARK(BM_ClaudeLaunchArgs);
BENCHMARK(BM_ClaudeParseOnly);
BENCHMARK(BM_CodexLaunchArgs);
BENCHMARK(BM_CodexParseOnly);

}  // namespace

int main(int argc, char** argv) {
    const int code = morvellan_bench::run_with_ratios(
        argc, argv, {{"BM_ClaudeLaunchArgs", "BM_ClaudeParseOnly"}, {"BM_CodexLaunchArgs", "BM_CodexParseOnly"}});
    std::error_code ec;
    fs::remove_all(files().home, ec);
    return code;
}
