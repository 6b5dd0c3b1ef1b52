// OpenCode lines through their parsers, against only reading each line into JSON (which the output
// reader does before a parser sees it): a bridge "session.text.delta" line through parse_event, and
// a run-form "text" line through parse_line, which takes the form from the launch (read there once,
// as a launch does). And the cached version itself, against what it cannot avoid: finding the
// executable and reading its metadata once. The OpenCode path is configured for the whole run, as a
// user's would be.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/value.h"
#include "provider/opencode/opencode.h"
#include "provider/opencode/serve.h"
#include "provider/opencode/version.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/locator.h"
#include "provider/turn/launch_input.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;
namespace opencode = morvellan_server::provider::opencode;
namespace probe = morvellan_server::provider::probe;
namespace turn = morvellan_server::provider::turn;

namespace {

// The bridge's forwarded delta, and a text line as opencode 1.19.5's run form prints it.
const std::string kDeltaLine =
    R"({"type":"session.text.delta","properties":{"sessionID":"ses_4a1b2c3d4e5fAbCdEfGhIjKlMn"},"data":{"sessionID":"ses_4a1b2c3d4e5fAbCdEfGhIjKlMn","messageID":"msg_4a1b2c3d5001AbCdEfGhIjKlMn","partID":"prt_4a1b2c3d5002AbCdEfGhIjKlMn","delta":"Here it is.\n"}})";
const std::string kTextLine =
    R"({"type":"text","timestamp":1798374028622,"sessionID":"ses_d488e2760ffeDo0lImwr17LD2V","part":{"id":"prt_2b771f4c3001UMcv1HVR9WNvwZ","messageID":"msg_2b771e8ce001hIIpp5W2hp1O8q","sessionID":"ses_d488e2760ffeDo0lImwr17LD2V","type":"text","text":"Hello from the stand-in.","time":{"start":1798374028483,"end":1798374028512}}})";

turn::LaunchInput& launch() {
    static turn::LaunchInput input = [] {
        turn::LaunchInput made;
        made.cwd = "/work/project";
        made.text = "say hello";
        return made;
    }();
    return input;
}

const turn::ParseContext kContext{.project_folder = "/work/project", .message_text = "say hello", .launch = &launch()};

// A CLI of the run form at a configured path, probed once before the benches.
std::filesystem::path configure_cli() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-opencode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path cli = dir / "opencode";
    std::ofstream(cli) << "#!/bin/sh\necho 1.19.5\n";
    ::chmod(cli.c_str(), 0755);
    probe::set_configured_paths({{morvellan_server::types::AgentKind::OpenCode, cli.string()}});
    if (opencode::cli_version() != 1) std::abort();
    launch().cli_major = opencode::cli_version();
    return dir;
}

void BM_ReadDelta(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kDeltaLine);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadDelta);

void BM_ReadAndParseDelta(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kDeltaLine);
        auto events = opencode::serve::parse_event(*value, kContext, "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ReadAndParseDelta);

void BM_ReadText(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kTextLine);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadText);

void BM_ReadAndParseText(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kTextLine);
        auto events = opencode::parse_line(*value, kContext, "reply-1");
        benchmark::DoNotOptimize(events);
    }
}
BENCHMARK(BM_ReadAndParseText);

void BM_LocateAndStat(benchmark::State& state) {
    for (auto _ : state) {
        auto path = probe::opencode_path();
        struct stat info;
        benchmark::DoNotOptimize(::stat(path->c_str(), &info));
    }
}
BENCHMARK(BM_LocateAndStat);

void BM_CachedVersion(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(opencode::cli_version());
}
BENCHMARK(BM_CachedVersion);

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = configure_cli();
    const int status = morvellan_bench::run_with_ratios(argc, argv,
                                                        {{"BM_ReadAndParseDelta", "BM_ReadDelta"},
                                                         {"BM_ReadAndParseText", "BM_ReadText"},
                                                         {"BM_CachedVersion", "BM_LocateAndStat"}});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
