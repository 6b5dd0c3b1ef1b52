// The test program itself run as the `--api-bridge` child, through the process layer, with a
// scripted turn loop (tests/support/bridge_loops.h), a private TMPDIR and the test's HOME and XDG
// folders; what it wrote comes back as parsed event lines.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_test {

namespace bridge_child {

namespace ms = morvellan_server;
namespace sp = morvellan_server::system::process;

// A request with every member that has no default; `more` adds or replaces members.
inline ms::json::Value request(const ms::json::Value& more = ms::json::Value::object()) {
    ms::json::Value value{{"baseUrl", "http://127.0.0.1:9/v1"},
                          {"model", "m"},
                          {"provider", "P"},
                          {"root", (test_dir() / "project").string()},
                          {"sessionsDir", (test_dir() / "api-sessions").string()},
                          {"text", "hello"},
                          {"imagesOk", true},
                          {"mode", "auto"},
                          {"plan", false}};
    for (const auto& [name, member] : more.items()) value[name] = member;
    return value;
}
inline std::string line(const ms::json::Value& value) { return ms::json::write_text(value) + "\n"; }
inline std::filesystem::path sessions_dir() { return test_dir() / "api-sessions"; }

inline sp::Command command(const std::string& loop) {
    sp::Command command;
    command.program = std::filesystem::read_symlink("/proc/self/exe").string();
    command.arg("--api-bridge");
    command.set_env("MORVELLAN_TEST_BRIDGE_LOOP", loop);
    const std::filesystem::path tmp = test_dir() / "tmp";
    std::filesystem::create_directories(tmp);
    command.set_env("TMPDIR", tmp.string());
    command.stdin_stream = sp::PipeStream{};
    command.stdout_stream = sp::PipeStream{};
    command.stderr_stream = sp::PipeStream{};
    return command;
}

enum class Input : std::uint8_t {
    Close,     // standard input ends after the bytes
    KeepOpen,  // stays open until the child has ended
};
enum class Output : std::uint8_t {
    Read,
    Closed,  // the parent closes its end before the child writes
};

struct Run {
    sp::ExitStatus status;
    std::vector<ms::json::Value> events;  // one per line; a line that is no JSON as its text
    std::string error_output;
    bool hung = false;  // the hang guard ended it
};

// Runs the child on the bytes (written from a thread of their own, in one write) and collects its
// lines until it ends.
inline Run run(const sp::Command& started, const std::string& bytes, Input input = Input::Close,
               Output output = Output::Read) {
    Run result;
    auto child = sp::spawn(started);
    MV_EXPECT_OK(child);
    if (!child) return result;
    if (output == Output::Closed) child->stdout_pipe().reset();
    std::thread writer([&] {
        (void)ms::system::write_all(child->stdin_pipe().get(), bytes);
        if (input == Input::Close) child->stdin_pipe().reset();
    });
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (output == Output::Read) {
        char buffer[65536];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{child->stdout_pipe().get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                result.hung = true;
                break;
            }
            const ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    auto ended = child->wait_until(deadline);
    if (!ended || !*ended) {
        result.hung = true;
        child->kill_tree(SIGKILL);
        ended = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }
    if (ended && *ended) result.status = **ended;
    writer.join();
    child->stdin_pipe().reset();
    char buffer[4096];
    for (ssize_t got; (got = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0;)
        result.error_output.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t from = 0, end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string text = out.substr(from, end - from);
        auto parsed = ms::json::parse(text);
        result.events.push_back(parsed ? *parsed : ms::json::Value(text));
    }
    return result;
}

inline Run run(const std::string& loop, const std::string& bytes, Input input = Input::Close,
               Output output = Output::Read) {
    return run(command(loop), bytes, input, output);
}

inline ms::json::Value error_event(const std::string& message) { return {{"message", message}, {"type", "api.error"}}; }

// The events' types in order.
inline std::vector<std::string> types(const Run& run) {
    std::vector<std::string> found;
    for (const auto& event : run.events)
        found.push_back(event.is_object() ? event.value("type", std::string("?")) : "not json");
    return found;
}

}  // namespace bridge_child

}  // namespace morvellan_test
