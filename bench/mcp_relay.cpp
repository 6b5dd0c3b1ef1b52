// One tools/call with a 4 MiB result through the helper's MCP proxy and the local relay, against
// the same call on the pool's own client of the same server. What the two extra hops cost: the
// proxy's copying both ways, the relay's socket, its parse of the line and its writing of the reply.
// And the proxy's start to its first relayed answer, against a bare C++ program that answers one
// line: what starting the helper costs over the least a program can.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "folders.h"
#include "json/value.h"
#include "provider/api/config/folder.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/server_list.h"
#include "provider/mcp/pool/entry.h"
#include "provider/mcp/pool/pool.h"
#include "provider/mcp/relay/lines.h"
#include "provider/mcp/relay/relay.h"
#include "provider/mcp/relay/relay_support.h"
#include "ratio_main.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace {

using namespace morvellan_server;
namespace pool = provider::mcp::pool;
namespace relay = provider::mcp::relay;

constexpr std::size_t kResultBytes = std::size_t{4} << 20;

const json::Value kBig = {{"name", "big"}, {"arguments", {{"bytes", kResultBytes}}}};

// The folders, the server in the pool and the relay, once.
bool set_up(std::string& error) {
    static const std::string failed = []() -> std::string {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
        ::setenv("MORVELLAN_TEST_DIR", pattern.c_str(), 1);
        morvellan_test::use_relay_folders();
        morvellan_test::pool_servers({{"big", morvellan_test::relay_stand_in()}});
        relay::spawn_relay();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!relay::relay_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return relay::relay_running() ? "" : "the relay did not start";
    }();
    error = failed;
    return failed.empty();
}

std::shared_ptr<pool::McpClient> pool_client() {
    std::shared_ptr<pool::PoolEntry> entry;
    {
        pool::PoolGuard guard = pool::lock_pool();
        auto found = guard.map.find("big");
        if (found != guard.map.end()) entry = found->second;
    }
    if (!entry) return nullptr;
    auto client = pool::client_for(*entry);
    return client ? *client : nullptr;
}

void BM_PoolClient(benchmark::State& state) {
    std::string error;
    if (!set_up(error)) return state.SkipWithError(error.c_str());
    const std::shared_ptr<pool::McpClient> client = pool_client();
    if (!client) return state.SkipWithError("the server did not start");
    for (auto _ : state) {
        auto answer = pool::request(*client, "tools/call", kBig, std::chrono::seconds(60), {});
        if (!answer) return state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}

void BM_ProxyAndRelay(benchmark::State& state) {
    std::string error;
    if (!set_up(error)) return state.SkipWithError(error.c_str());
    system::process::Command command;
    command.program = MORVELLAN_HELPER_BINARY;
    command.args = {"--mcp-proxy", relay::relay_file_path().string(), "big"};
    command.stdin_stream = system::process::PipeStream{};
    command.stdout_stream = system::process::PipeStream{};
    auto proxy = system::process::spawn(command);
    if (!proxy) return state.SkipWithError(proxy.error().c_str());
    relay::LineReader replies(proxy->stdout_pipe().get());
    std::string line;
    std::uint64_t id = 1;
    for (auto _ : state) {
        json::Value request = {{"id", id++}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", kBig}};
        if (!system::write_all(proxy->stdin_pipe().get(), json::write_text(request) + "\n"))
            return state.SkipWithError("the proxy went away");
        if (replies.next(line) != relay::LineReader::Got::Line) return state.SkipWithError("the proxy ended");
        auto answer = json::parse(line);
        if (!answer || !answer->contains("result")) return state.SkipWithError("no result");
        benchmark::DoNotOptimize(answer);
    }
    proxy->stdin_pipe().reset();
    proxy->kill_tree(SIGKILL);
    (void)proxy->wait();
}

// Each run starts the program, sends one small call and reads the first answer line.
void first_answer(benchmark::State& state, std::string program, std::vector<std::string> args) {
    system::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.stdin_stream = system::process::PipeStream{};
    command.stdout_stream = system::process::PipeStream{};
    const json::Value small = {{"name", "big"}, {"arguments", {{"bytes", 16}}}};
    const std::string request =
        json::write_text(json::Value{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", small}}) +
        "\n";
    std::string line;
    for (auto _ : state) {
        auto child = system::process::spawn(command);
        if (!child) return state.SkipWithError(child.error().c_str());
        if (!system::write_all(child->stdin_pipe().get(), request)) return state.SkipWithError("the program went away");
        relay::LineReader replies(child->stdout_pipe().get());
        if (replies.next(line) != relay::LineReader::Got::Line) return state.SkipWithError("no answer");
        child->stdin_pipe().reset();
        (void)child->wait();
        if (line.find("\"result\"") == std::string::npos) return state.SkipWithError("no result");
    }
}

void BM_ProxyStart(benchmark::State& state) {
    std::string error;
    if (!set_up(error)) return state.SkipWithError(error.c_str());
    first_answer(state, MORVELLAN_HELPER_BINARY, {"--mcp-proxy", relay::relay_file_path().string(), "big"});
}

void BM_BareHelper(benchmark::State& state) { first_answer(state, MORVELLAN_BARE_HELPER, {}); }

BENCHMARK(BM_PoolClient)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyStart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareHelper)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyAndRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_ProxyAndRelay/real_time", "BM_PoolClient/real_time"},
                                             {"BM_ProxyStart/real_time", "BM_BareHelper/real_time"}});
}
