// What the relay tests share: the process's relay started on the test's folders, a raw-socket
// client speaking the relay protocol, a stand-in pool server in node, and a test tool handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "folders.h"
#include "json/value.h"
#include "provider/api/config/folder.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/server.h"
#include "provider/mcp/config/server_list.h"
#include "provider/mcp/pool/pool.h"
#include "provider/mcp/relay/handlers.h"
#include "provider/mcp/relay/lines.h"
#include "provider/mcp/relay/relay.h"
#include "provider/mcp/relay/relay_info.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/write_all.h"

namespace morvellan_test {

inline constexpr std::chrono::seconds kRelayHangGuard{60};

// Answers the handshake and a listing, and the calls: "echo" answers its whole params as text,
// "progress" sends a progress notification with the request's token and a log message before
// answering the token, "stall" never answers, "big" answers arguments.bytes bytes of "x", "flood"
// sends arguments.count log messages of arguments.bytes bytes of "x", 64 a millisecond, before it
// answers, "count" the requests and cancel notices it saw.
inline constexpr const char* kRelayStandIn = R"JS(
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
let requests = 0, cancels = 0, buffer = '';
const tools = ['echo', 'progress', 'stall', 'big', 'flood', 'count'].map((name) => ({ name, inputSchema: { type: 'object' } }));
const text = (id, t) => send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: t }] } });
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let at;
  while ((at = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, at);
    buffer = buffer.slice(at + 1);
    let m;
    try { m = JSON.parse(line); } catch (e) { continue; }
    if (m.id === undefined) { if (m.method === 'notifications/cancelled') cancels++; continue; }
    requests++;
    if (m.method === 'initialize') send({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'standin', version: '1' } } });
    else if (m.method === 'tools/list') send({ jsonrpc: '2.0', id: m.id, result: { tools } });
    else if (m.method === 'tools/call') {
      const name = m.params.name;
      if (name === 'echo') text(m.id, JSON.stringify(m.params));
      else if (name === 'progress') {
        const token = m.params._meta ? m.params._meta.progressToken : undefined;
        send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1, total: 2 } });
        send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
        text(m.id, JSON.stringify(token === undefined ? null : token));
      } else if (name === 'stall') {}
      else if (name === 'big') text(m.id, 'x'.repeat(m.params.arguments.bytes));
      else if (name === 'flood') {
        const data = 'x'.repeat(m.params.arguments.bytes);
        let left = m.params.arguments.count;
        const burst = () => {
          for (let i = 0; i < 64 && left > 0; i++, left--) send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data } });
          if (left > 0) setTimeout(burst, 1); else text(m.id, 'flooded');
        };
        burst();
      }
      else if (name === 'count') text(m.id, JSON.stringify({ requests, cancels }));
      else send({ jsonrpc: '2.0', id: m.id, error: { code: -32602, message: 'no tool ' + name } });
    } else send({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'Method not found' } });
  }
});
process.stdin.on('end', () => process.exit(0));
)JS";

inline morvellan_server::provider::mcp::config::McpServer relay_stand_in() {
    const std::filesystem::path script = test_dir() / "relay-standin.js";
    if (!std::filesystem::exists(script)) write_file(script, kRelayStandIn);
    morvellan_server::provider::mcp::config::McpServer server;
    server.command = "node";
    server.args = {script.string()};
    server.env = {{"MORVELLAN_TEST_MARK", test_marker()}};
    return server;
}

// The MCP code and the process's folders on the test's folder (the first test of the process
// fixes the folders).
inline void use_relay_folders() {
    namespace ms = morvellan_server;
    const std::filesystem::path dir = test_dir();
    if (!ms::folders_are_set()) {
        ms::set_folders({dir / "config", dir / "data", dir / "cache", dir / "state" / "morvellan", dir / "logs"});
    }
    (void)ms::provider::api::config::set_config_folder(dir / "config");
    ms::provider::mcp::config::set_config_folder(dir / "config");
}

// Saves the servers and brings them into the pool.
inline void pool_servers(const std::map<std::string, morvellan_server::provider::mcp::config::McpServer>& servers) {
    for (const auto& [name, server] : servers) {
        (void)morvellan_server::provider::mcp::config::save_server(name, std::nullopt, server);
    }
    (void)morvellan_server::provider::mcp::pool::wait_for_syncs(kRelayHangGuard);
    (void)morvellan_server::provider::mcp::pool::sync();
}

// The process's relay, started once; its record once it runs.
inline morvellan_server::provider::mcp::relay::RelayInfo start_relay() {
    namespace relay = morvellan_server::provider::mcp::relay;
    use_relay_folders();
    relay::spawn_relay();
    const auto deadline = std::chrono::steady_clock::now() + kRelayHangGuard;
    while (!relay::relay_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return relay::relay_info().value_or(relay::RelayInfo{});
}

inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client of the relay protocol on a raw socket.
class RelayClient {
public:
    explicit RelayClient(std::uint16_t port) : fd_(connect_loopback(port)), reader_(fd_.get()) {}
    bool connected() const { return fd_.valid(); }
    bool send_line(const std::string& line) { return morvellan_server::system::write_all(fd_.get(), line + "\n").ok(); }
    bool send_json(const morvellan_server::json::Value& value) {
        return send_line(morvellan_server::json::write_text(value));
    }
    // The next line, or none at the end of the stream (or after the hang guard).
    std::optional<std::string> next_line() {
        std::string line;
        using Got = morvellan_server::provider::mcp::relay::LineReader::Got;
        const Got got = reader_.next(line, std::string::npos, std::chrono::steady_clock::now() + kRelayHangGuard);
        if (got != Got::Line) return std::nullopt;
        return line;
    }
    std::optional<morvellan_server::json::Value> next() {
        auto line = next_line();
        if (!line) return std::nullopt;
        auto value = morvellan_server::json::parse(*line);
        if (!value) return std::nullopt;
        return *value;
    }
    // The relay closed the connection without writing a byte.
    bool closed_silently() {
        char byte;
        pollfd one{fd_.get(), POLLIN, 0};
        if (::poll(&one, 1, static_cast<int>(std::chrono::milliseconds(kRelayHangGuard).count())) <= 0) return false;
        const ssize_t got = ::recv(fd_.get(), &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
    void shut_write() { ::shutdown(fd_.get(), SHUT_WR); }
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    morvellan_server::system::process::Fd fd_;
    morvellan_server::provider::mcp::relay::LineReader reader_;
};

inline morvellan_server::json::Value first_line(const std::string& token) { return {{"token", token}}; }

inline morvellan_server::json::Value request(const morvellan_server::json::Value& id, const std::string& method,
                                             const morvellan_server::json::Value& params = nullptr) {
    morvellan_server::json::Value message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message;
}

inline morvellan_server::json::Value tool_call(
    const morvellan_server::json::Value& id, const std::string& name,
    const morvellan_server::json::Value& arguments = morvellan_server::json::Value::object()) {
    return request(id, "tools/call", {{"name", name}, {"arguments", arguments}});
}

// A tool handler for the chat connections: "hold" waits until its call is cancelled (calls are
// kept by their argument "n", with their cancel checks), anything else answers "<chat>:<tool>:<args>".
struct HeldCalls {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, morvellan_server::provider::mcp::relay::CancelCheck> checks;
    int ended = 0;

    // Waits until the call n is held; its cancel check then.
    morvellan_server::provider::mcp::relay::CancelCheck wait_for(int n) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, kRelayHangGuard, [&] { return checks.count(n) != 0; });
        auto found = checks.find(n);
        return found == checks.end() ? morvellan_server::provider::mcp::relay::CancelCheck([] { return false; })
                                     : found->second;
    }
    int ended_now() {
        std::lock_guard guard(lock);
        return ended;
    }
    // Waits until `count` held calls have ended; false after the hang guard.
    bool wait_ended(int count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kRelayHangGuard, [&] { return ended >= count; });
    }
};

inline HeldCalls& held_calls() {
    static auto* const calls = new HeldCalls;
    return *calls;
}

inline void register_test_tool_handler() {
    namespace relay = morvellan_server::provider::mcp::relay;
    relay::register_secret_request_handler([](std::string_view chat, std::string_view tool,
                                              const morvellan_server::json::Value& arguments,
                                              const relay::CancelCheck& cancelled) -> relay::ToolOutput {
        if (tool != "hold")
            return {false,
                    std::string(chat) + ":" + std::string(tool) + ":" + morvellan_server::json::write_text(arguments)};
        HeldCalls& calls = held_calls();
        const int n = arguments.value("n", 0);
        {
            std::lock_guard guard(calls.lock);
            calls.checks[n] = cancelled;
        }
        calls.changed.notify_all();
        const auto deadline = std::chrono::steady_clock::now() + kRelayHangGuard;
        while (!cancelled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        {
            std::lock_guard guard(calls.lock);
            ++calls.ended;
        }
        calls.changed.notify_all();
        return {true, "cancelled " + std::to_string(n)};
    });
}

}  // namespace morvellan_test
