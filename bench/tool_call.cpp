// One read_file call of a 4 KiB file through the whole call step (events to a null sink, no
// permission needed) against the dispatcher's run of the same call alone. Goal: at most 1.2x, so
// the per-call bookkeeping stays small next to the tool.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/agent/calls/run_tool_call.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/tools/describe/catalogue.h"
#include "harness/tools/dispatch.h"
#include "json/value.h"
#include "ratio_main.h"

namespace {

namespace stdfs = std::filesystem;
using namespace morvellan_server;

struct Project {
    stdfs::path root;
    Project() {
        std::string name = (stdfs::temp_directory_path() / "bench-tool-call-XXXXXX").string();
        root = ::mkdtemp(name.data());
        std::string text;
        for (int i = 0; text.size() < 4096; ++i) text += "line " + std::to_string(i) + " of a small source file\n";
        text.resize(4096);
        std::ofstream(root / "a.txt", std::ios::binary) << text;
    }
    ~Project() { stdfs::remove_all(root); }
};

Project& project() {
    static Project p;
    return p;
}

constexpr const char* kArguments = R"({"path":"a.txt"})";

void BM_RunToolCall(benchmark::State& state) {
    harness::agent::turn::ScopedEventWriter null_sink([](std::string_view) {});
    harness::agent::turn::AgentTurn turn;
    turn.request.root = project().root.string();
    turn.request.mode = types::AccessMode::Supervised;
    harness::agent::turn::set_working_folder(turn, project().root);  // as the bridge does
    turn.tools = harness::tools::describe::tool_definitions(false);  // only offered tools run
    const harness::agent::request::ReplyToolCall call{.id = "call_1", .name = "read_file", .arguments = kArguments};
    for (auto _ : state) {
        auto outcome = harness::agent::calls::run_tool_call(turn, call);
        benchmark::DoNotOptimize(outcome);
    }
}

void BM_RunTool(benchmark::State& state) {
    const stdfs::path root = project().root;
    for (auto _ : state) {
        auto arguments = json::parse(kArguments).value();
        auto outcome = harness::tools::dispatch::run_tool("read_file", arguments, root);
        benchmark::DoNotOptimize(outcome);
    }
}

BENCHMARK(BM_RunToolCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunTool)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_RunToolCall", "BM_RunTool"}});
}
