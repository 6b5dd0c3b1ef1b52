#include "provider/mcp/relay/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "json/value.h"
#include "provider/mcp/relay/lines.h"
#include "provider/mcp/relay/relay_info.h"
#include "system/fs/read_file.h"
#include "system/loopback/loopback.h"
#include "system/process/fd.h"
#include "system/write_all.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

int say(const char* text, int code) {
    std::cerr << text << std::endl;
    return code;
}

std::optional<std::uint16_t> port_of(const json::Value& file) {
    if (!file.is_object()) return std::nullopt;
    auto port = file.find("port");
    if (port == file.end()) return std::nullopt;
    if (port->is_number_unsigned()) {
        const auto value = port->get<std::uint64_t>();
        if (value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (port->is_number_integer()) {
        const auto value = port->get<std::int64_t>();
        if (value >= 0 && value <= 65535) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

[[noreturn]] void wait_forever() {
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock guard(lock);
    for (;;) never.wait(guard);
}

}  // namespace

void copy_socket_to_stdout(int socket) {
    LineReader reader(socket);
    std::string line;
    while (reader.next(line) == LineReader::Got::Line) {
        line += '\n';
        if (!system::write_all(STDOUT_FILENO, line)) break;
    }
    ::close(socket);
    // A CLI that ends its MCP servers by process group (Codex) waits while the group has a member,
    // and this process stays one until the CLI reaps it: it leaves for its parent's group first.
    if (const pid_t group = ::getpgid(::getppid()); group > 0) (void)::setpgid(0, group);
    std::_Exit(0);
}

int run_mcp_proxy(int argc, char** argv) {
    // A CLI that has gone must end the copying with an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 4 && argc != 5) return say("Usage: --mcp-proxy <relay file> <server> [thread]", 2);
    // Never wait on a FIFO or read a huge file: the CLI that started us waits on the handshake.
    const std::optional<std::string> text =
        system::fs::read_regular_file(argv[2], kRelayFileMaxBytes, system::fs::Links::Follow);
    Result<json::Value> file = text ? json::parse(*text) : Result<json::Value>(fail(""));
    if (!file) return say("Morvellan is not running", 1);
    const std::optional<std::uint16_t> port = port_of(*file);
    if (!port) return say("Morvellan's relay file names no port", 1);

    Result<system::process::Fd> connected = system::loopback::connect_port(*port);
    if (!connected) {
        std::cerr << "Could not reach Morvellan: " << connected.error() << std::endl;
        return 1;
    }
    const system::process::Fd connection = std::move(*connected);
    json::Value first = {{"server", argv[3]}, {"thread", argc == 5 ? json::Value(argv[4]) : json::Value()}};
    auto token = file->find("token");
    first["token"] = token != file->end() ? *token : json::Value();
    if (!system::process::write_all(connection, json::write_text(first) + "\n")) return 1;
    const int reading = ::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0);
    if (reading < 0) return 1;
    // A bare thread: the helper executable links no log, and this body ends the process, never throws.
    try {
        std::thread([reading] { copy_socket_to_stdout(reading); }).detach();
    } catch (const std::system_error&) {
        return say("failed to spawn thread", 1);
    }

    LineReader input(STDIN_FILENO);
    std::string line;
    while (input.next(line) == LineReader::Got::Line && utf8::is_valid(line)) {
        line += '\n';
        if (!system::process::write_all(connection, line)) return 1;
    }
    ::shutdown(connection.get(), SHUT_WR);
    wait_forever();
}

}  // namespace morvellan_server::provider::mcp::relay
