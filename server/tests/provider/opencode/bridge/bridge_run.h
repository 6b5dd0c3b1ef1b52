// One run of the bridge helper (this test program started as `--opencode-bridge`) against the
// OpenCode server stand-in: its script, its event lines, its standard error and exit, and the
// requests the stand-in recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

#ifndef MORVELLAN_TEST_OPENCODE_STANDIN
#error "MORVELLAN_TEST_OPENCODE_STANDIN names the OpenCode server stand-in"
#endif

namespace morvellan_test {

namespace bridge_run_detail {
namespace fs = std::filesystem;
namespace json = morvellan_server::json;
namespace process = morvellan_server::system::process;
}  // namespace bridge_run_detail

// A request line for the stand-in: the six required members, then `more` merged over them.
inline morvellan_server::json::Value bridge_request(const morvellan_server::json::Value& more = {}) {
    namespace json = morvellan_server::json;
    const std::filesystem::path root = test_dir() / "project";
    std::filesystem::create_directories(root);
    json::Value request{{"bin", MORVELLAN_TEST_OPENCODE_STANDIN},
                        {"root", root.string()},
                        {"agent", "build"},
                        {"permissions", {{{"action", "*"}, {"effect", "allow"}, {"resource", "*"}}}},
                        {"text", "hello"},
                        {"files", json::Value::array()}};
    if (more.is_object())
        for (const auto& [name, value] : more.items()) request[name] = value;
    return request;
}

class BridgeRun {
public:
    // `script` goes to the stand-in; its requests are recorded in the run's own file.
    explicit BridgeRun(morvellan_server::json::Value script = morvellan_server::json::Value::object(),
                       std::string name = "run")
        : dir_(test_dir() / name) {
        std::filesystem::create_directories(dir_);
        script["record"] = (dir_ / "requests.jsonl").string();
        write_file(dir_ / "script.json", morvellan_server::json::write_text(script));
    }
    ~BridgeRun() {
        if (child_) {
            child_->kill_tree(SIGKILL);
            (void)child_->wait();
        }
        join();
    }

    // Starts the bridge; the first line is written when given (with its "\n").
    void start(const std::optional<std::string>& first_line,
               std::vector<morvellan_server::system::process::EnvChange> env = {}) {
        namespace process = morvellan_server::system::process;
        std::error_code ec;
        process::Command command;
        command.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        command.args = {"--opencode-bridge"};
        command.env = std::move(env);
        command.set_env("MORVELLAN_OPENCODE_SCRIPT", (dir_ / "script.json").string());
        const std::string marker = test_marker();
        command.set_env(marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1));
        command.stdin_stream = process::PipeStream{};
        command.stdout_stream = process::PipeStream{};
        command.stderr_stream = process::PipeStream{};
        auto child = process::spawn(command);
        ASSERT_TRUE(child) << child.error();
        child_.emplace(std::move(*child));
        stdout_ = std::thread([this, fd = std::make_shared<process::Fd>(std::move(child_->stdout_pipe()))] {
            char buffer[65536];
            for (;;) {
                auto got = process::read_some(*fd, buffer, sizeof buffer);
                std::lock_guard lock(mutex_);
                if (!got || *got == 0) {
                    out_done_ = true;
                    changed_.notify_all();
                    return;
                }
                out_.append(buffer, *got);
                changed_.notify_all();
            }
        });
        stderr_ = std::thread([this, fd = std::make_shared<process::Fd>(std::move(child_->stderr_pipe()))] {
            std::string text = read_to_end(*fd);
            std::lock_guard lock(mutex_);
            err_ = std::move(text);
        });
        if (first_line) write(*first_line);
    }
    void start_request(const morvellan_server::json::Value& request) {
        start(std::optional<std::string>(morvellan_server::json::write_text(request)));
    }

    void write(const std::string& line) {
        (void)morvellan_server::system::process::write_all(child_->stdin_pipe(), line + "\n");
    }
    void close_input() { child_->stdin_pipe().reset(); }
    pid_t pid() const { return child_->pid(); }

    // The event lines so far, each parsed (a line that is not JSON becomes its text).
    std::vector<morvellan_server::json::Value> lines() {
        std::lock_guard lock(mutex_);
        return parsed(out_);
    }
    // Waits (generously) until a line of this type is out; false when none came.
    bool wait_for(const std::string& type) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(90), [&] {
            for (const auto& line : parsed(out_))
                if (line.is_object() && line.value("type", "") == type) return true;
            return out_done_;
        }) && has(parsed(out_), type);
    }
    // Waits for the exit; the code, or -1 after a signal or past the guard.
    int wait_exit() {
        auto status = child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(120));
        if (!status || !*status) return -1;
        join();
        return (*status)->code.value_or(-1);
    }
    std::string stderr_text() {
        join();
        return err_;
    }
    std::string stdout_text() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    // The types of the event lines, in order.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.is_object() ? line.value("type", "?") : "not json");
        return out;
    }
    // What the stand-in got: "METHOD path", in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }
    std::vector<morvellan_server::json::Value> requests() const {
        std::vector<morvellan_server::json::Value> out;
        for (const auto& line : parsed(read_file(dir_ / "requests.jsonl"))) out.push_back(line);
        return out;
    }
    // The recorded request of that method and path (the last one).
    morvellan_server::json::Value request(const std::string& call) const {
        morvellan_server::json::Value found;
        for (const auto& r : requests())
            if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == call) found = r;
        return found;
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    static std::vector<morvellan_server::json::Value> parsed(const std::string& text) {
        std::vector<morvellan_server::json::Value> out;
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            auto line = morvellan_server::json::parse(text.substr(at, nl - at));
            out.push_back(line ? std::move(*line) : morvellan_server::json::Value(text.substr(at, nl - at)));
        }
        return out;
    }
    static bool has(const std::vector<morvellan_server::json::Value>& lines, const std::string& type) {
        for (const auto& line : lines)
            if (line.is_object() && line.value("type", "") == type) return true;
        return false;
    }
    void join() {
        if (stdout_.joinable()) stdout_.join();
        if (stderr_.joinable()) stderr_.join();
    }

    std::filesystem::path dir_;
    std::optional<morvellan_server::system::process::Child> child_;
    std::thread stdout_;
    std::thread stderr_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    bool out_done_ = false;
    std::string err_;
};

// Nothing the test started is left: the bridges and the servers they ran all carry the marker.
inline std::vector<pid_t> bridge_leftovers() { return wait_marked_gone(test_marker(), std::chrono::seconds(30)); }

}  // namespace morvellan_test
