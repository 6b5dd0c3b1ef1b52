// A headless shell started as a child process: lines written to its standard input, every output
// line collected and parsed, its standard error kept, and its exit waited for.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_test {

namespace sp = morvellan_server::system::process;
using Json = morvellan_server::json::Value;

// Only a guard against a hang: every wait below ends as soon as its condition holds.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

class HeadlessClient {
public:
    explicit HeadlessClient(std::string binary, std::vector<sp::EnvChange> env = {},
                            std::vector<std::string> args = {}) {
        sp::Command command;
        command.program = std::move(binary);
        command.args = std::move(args);
        command.env = std::move(env);
        command.set_env("MORVELLAN_LOGIN_ENV", "1");
        command.stdin_stream = sp::PipeStream{};
        command.stdout_stream = sp::PipeStream{};
        command.stderr_stream = sp::PipeStream{};
        auto child = sp::spawn(command);
        MV_EXPECT_OK(child);
        if (!child) return;
        tree_ = child->tree();
        stdin_ = std::move(child->stdin_pipe());
        stdout_reader_ =
            std::thread([this, out = std::make_shared<sp::Fd>(std::move(child->stdout_pipe()))] { read_lines(*out); });
        stderr_reader_ = std::thread([this, err = std::make_shared<sp::Fd>(std::move(child->stderr_pipe()))] {
            std::string text = read_to_end(*err);
            std::lock_guard lock(mutex_);
            stderr_ = std::move(text);
        });
    }
    HeadlessClient(const HeadlessClient&) = delete;
    HeadlessClient& operator=(const HeadlessClient&) = delete;
    ~HeadlessClient() {
        hold_output(false);
        if (!exit_) {
            close_input();
            if (tree_ && !wait_exit()) tree_.signal_tree(SIGKILL);
        }
        if (stdout_reader_.joinable()) stdout_reader_.join();
        if (stderr_reader_.joinable()) stderr_reader_.join();
    }

    void send(const std::string& line) { MV_EXPECT_OK(sp::write_all(stdin_, line + "\n")); }
    // While held, the shell's standard output is not read (after the read in progress), so its
    // pipe fills and the shell's writes wait.
    void hold_output(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }
    void close_input() { stdin_.reset(); }
    // Ends the shell as a crash would: SIGKILL to it alone, none of its exit path runs.
    void kill() { tree_.signal(SIGKILL); }

    // Sends a call and returns its answer line ({"id":…, "ok"|"error":…}).
    Json call(const std::string& command, Json args = Json::object()) {
        const std::uint64_t id = ++next_id_;
        send(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump());
        return answer(Json(id));
    }
    Json answer(const Json& id) {
        auto found =
            wait_line([&](const Json& line) { return line.is_object() && line.contains("id") && line["id"] == id; });
        EXPECT_TRUE(found) << "no answer for id " << id.dump() << "; output so far:\n" << dump();
        return found.value_or(Json());
    }
    // The ok value of a call that must succeed.
    Json ok(const std::string& command, Json args = Json::object()) {
        Json answer_line = call(command, std::move(args));
        EXPECT_TRUE(answer_line.contains("ok")) << command << ": " << answer_line.dump();
        return answer_line.contains("ok") ? answer_line["ok"] : Json();
    }

    // The first output line, from the start, that satisfies `match`; none after the hang guard.
    // `match` runs under the client's lock: it may look only at the line it is given.
    std::optional<Json> wait_line(const std::function<bool(const Json&)>& match) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        changed_.wait_for(lock, kHangGuard, [&] {
            for (const Json& line : lines_) {
                if (match(line)) {
                    found = line;
                    return true;
                }
            }
            return done_;
        });
        return found;
    }
    // Waits until `done` holds for the output lines so far; false after the hang guard, or when the
    // output ended without it. `done` runs under the client's lock.
    bool wait_for(const std::function<bool(const std::vector<Json>&)>& done) {
        std::unique_lock lock(mutex_);
        bool met = false;
        changed_.wait_for(lock, kHangGuard, [&] {
            met = done(lines_);
            return met || done_;
        });
        return met;
    }
    // Every "agent-event" payload so far, in output order.
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        std::vector<Json> payloads;
        for (const Json& line : lines_) {
            if (line.is_object() && line.value("event", "") == "agent-event") payloads.push_back(line["payload"]);
        }
        return payloads;
    }
    std::vector<Json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Waits for the process to end; false after the hang guard.
    bool wait_exit() {
        if (exit_) return true;
        auto status = tree_.wait_until(std::chrono::steady_clock::now() + kHangGuard);
        if (!status || !status.value()) return false;
        exit_ = *status.value();
        if (stdout_reader_.joinable()) stdout_reader_.join();
        if (stderr_reader_.joinable()) stderr_reader_.join();
        return true;
    }
    std::optional<sp::ExitStatus> exit_status() const { return exit_; }
    std::string stderr_text() {
        std::lock_guard lock(mutex_);
        return stderr_;
    }
    pid_t pid() const { return tree_.pid(); }

private:
    void read_lines(sp::Fd& fd) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !held_; });
            }
            auto got = sp::read_some(fd, buffer, sizeof buffer);
            if (!got || got.value() == 0) break;
            pending.append(buffer, got.value());
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                auto parsed = morvellan_server::json::parse(std::string_view(pending).substr(start, end - start));
                EXPECT_TRUE(parsed) << "an output line is not JSON: " << pending.substr(start, end - start);
                std::lock_guard lock(mutex_);
                lines_.push_back(parsed ? *parsed : Json(pending.substr(start, end - start)));
            }
            pending.erase(0, start);
            changed_.notify_all();
        }
        EXPECT_EQ(pending, "") << "the output ended inside a line";
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    std::string dump() {
        std::string text;
        for (const Json& line : lines()) text += line.dump() + "\n";
        return text;
    }

    sp::TreeHandle tree_;
    sp::Fd stdin_;
    std::thread stdout_reader_;
    std::thread stderr_reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
    bool done_ = false;
    bool held_ = false;
    std::string stderr_;
    std::optional<sp::ExitStatus> exit_;
    std::uint64_t next_id_ = 0;
};

// No process carrying the test's marker is left, nor any of the shell's orphans, running or a
// zombie (they come to the test, which holds a StandInInit); one on its way out is waited for.
inline void expect_nothing_marked_left(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    EXPECT_EQ(wait_marked_gone(test_marker(), limit), std::vector<pid_t>{});
    const std::vector<pid_t> left = wait_orphans_gone(limit);
    std::string shown;
    for (pid_t pid : left) {
        const auto info = proc_info(pid);
        std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        shown += "\n" + std::to_string(pid) + " " + (info ? info->state : '?') + " " + name;
    }
    EXPECT_EQ(left, std::vector<pid_t>{}) << "left below the test:" << shown;
}

}  // namespace morvellan_test
