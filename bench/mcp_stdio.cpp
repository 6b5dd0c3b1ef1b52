// One tools/call of the reference server's echo through the MCP client, against the same request
// written and its answer read by hand on the pipes of a second process of the same server: the
// client's cost over the least a call over a pipe costs. The server comes from the test peers
// (MORVELLAN_PEERS_DIR, else build/peers).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.h"
#include "provider/mcp/pool/client.h"
#include "provider/probe/locator.h"
#include "ratio_main.h"
#include "system/process/process.h"

namespace {

using namespace morvellan_server;

std::filesystem::path server_program() {
    const char* dir = std::getenv("MORVELLAN_PEERS_DIR");
    const std::filesystem::path peers = dir && *dir ? dir : "build/peers";
    std::error_code ec;
    return std::filesystem::canonical(peers / "node_modules/.bin/mcp-server-everything", ec);
}

const json::Value kEcho = {{"name", "echo"}, {"arguments", {{"message", "hello"}}}};

void BM_ClientEcho(benchmark::State& state) {
    provider::mcp::config::McpServer server;
    server.command = server_program().string();
    server.args = {"stdio"};
    auto client =
        provider::mcp::pool::connect(server, std::make_shared<provider::mcp::pool::NotificationSubscribers>());
    if (!client) return state.SkipWithError(client.error().c_str());
    const provider::mcp::pool::CancelCheck never;
    for (auto _ : state) {
        auto answer = provider::mcp::pool::request(**client, "tools/call", kEcho, std::chrono::seconds(30), never);
        if (!answer) return state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}

// The baseline: a line written, a line read back, nothing parsed but what finds the line's end.
class HandServer {
public:
    bool start(std::string& error) {
        system::process::Command run = provider::probe::program_command(server_program().string());
        run.arg("stdio");
        run.stdin_stream = system::process::PipeStream{};
        run.stdout_stream = system::process::PipeStream{};
        run.stderr_stream = system::process::NullStream{};
        auto started = system::process::spawn(run);
        if (!started) {
            error = started.error();
            return false;
        }
        child_ = std::make_unique<system::process::Child>(std::move(*started));
        return call(
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                   1) &&
               send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    bool send(const std::string& line) {
        return static_cast<bool>(system::process::write_all(child_->stdin_pipe(), line + "\n"));
    }
    // Writes the request and reads lines until the one answering `id`.
    bool call(const std::string& line, std::uint64_t id) {
        if (!send(line)) return false;
        const std::string needle = "\"id\":" + std::to_string(id) + "}";
        for (;;) {
            const std::size_t feed = buffer_.find('\n');
            if (feed != std::string::npos) {
                const bool found = std::string_view(buffer_).substr(0, feed).ends_with(needle);
                buffer_.erase(0, feed + 1);
                if (found) return true;
                continue;
            }
            char chunk[8192];
            auto got = system::process::read_some(child_->stdout_pipe(), chunk, sizeof chunk);
            if (!got || *got == 0) return false;
            buffer_.append(chunk, *got);
        }
    }
    ~HandServer() {
        if (child_) {
            child_->kill_tree(SIGKILL);
            (void)child_->wait();
        }
    }

private:
    std::unique_ptr<system::process::Child> child_;
    std::string buffer_;
};

void BM_HandEcho(benchmark::State& state) {
    HandServer server;
    std::string error;
    if (!server.start(error)) return state.SkipWithError(("could not start the server: " + error).c_str());
    std::uint64_t id = 2;
    const std::string body = json::write_text(kEcho);
    for (auto _ : state) {
        const std::string line =
            R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + body + "}";
        if (!server.call(line, id++)) return state.SkipWithError("the server went away");
    }
}

BENCHMARK(BM_ClientEcho)->UseRealTime();
BENCHMARK(BM_HandEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ClientEcho/real_time", "BM_HandEcho/real_time"}});
}
