// The Codex CLI's app-server driven over its JSON-RPC lines, for tests that need what a real
// session leaves behind (rollouts, the session index): requests are answered by id, notifications
// waited for by method, and a server request (an approval) is declined so the turn goes on.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "json/value.h"
#include "system/channel/channel.h"
#include "system/process/fd.h"
#include "system/process/process.h"

namespace morvellan_test {

class CodexAppServer {
public:
    using Value = morvellan_server::json::Value;

    // `command` names the CLI, its folder and environment; "app-server" is added.
    explicit CodexAppServer(morvellan_server::system::process::Command command) {
        namespace sp = morvellan_server::system::process;
        command.arg("app-server");
        command.stdin_stream = sp::PipeStream{};
        command.stdout_stream = sp::PipeStream{};
        command.stderr_stream = sp::NullStream{};
        auto child = sp::spawn(command);
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        child_.emplace(std::move(*child));
        reader_ = std::thread([this] {
            std::string pending;
            char buffer[65536];
            for (;;) {
                auto got = sp::read_some(child_->stdout_pipe(), buffer, sizeof buffer);
                if (!got || *got == 0) break;
                pending.append(buffer, *got);
                std::size_t from = 0;
                for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
                    auto value = morvellan_server::json::parse(std::string_view(pending).substr(from, nl - from));
                    if (value) lines_.send(std::move(*value));
                }
                pending.erase(0, from);
            }
            lines_.close();
        });
    }
    ~CodexAppServer() {
        if (child_) {
            child_->kill_tree(SIGKILL);
            (void)child_->wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    CodexAppServer(const CodexAppServer&) = delete;
    CodexAppServer& operator=(const CodexAppServer&) = delete;

    // The request's result; null when the server answered with an error or not within the guard.
    Value request(const std::string& method, const Value& params) {
        const int id = ++next_id_;
        send({{"id", id}, {"method", method}, {"params", params}});
        const Value answer = wait_for([&](const Value& v) { return v.value("id", -1) == id; });
        return answer.is_object() && answer.contains("result") ? answer["result"] : Value();
    }
    void notify(const std::string& method) { send({{"method", method}}); }
    Value wait_notification(const std::string& method) {
        return wait_for([&](const Value& v) { return v.value("method", "") == method; });
    }

    // initialize and initialized; false when the server did not answer.
    bool initialize() {
        const bool answered =
            request("initialize", {{"clientInfo", {{"name", "morvellan-test"}, {"version", "1"}}}}).is_object();
        notify("initialized");
        return answered;
    }
    // A new thread in `folder`; its id, or empty.
    std::string start_thread(const std::string& folder) {
        const Value started = request("thread/start", {{"cwd", folder}});
        return started.is_object() && started.contains("thread") ? started["thread"].value("id", "") : std::string();
    }
    // One turn of the thread, waited for to its end; false when it did not start or end.
    bool turn(const std::string& thread, const std::string& text) {
        const Value started =
            request("turn/start", {{"threadId", thread}, {"input", {{{"type", "text"}, {"text", text}}}}});
        return started.is_object() && wait_notification("turn/completed").is_object();
    }

private:
    void send(const Value& line) {
        if (child_) (void)morvellan_server::system::process::write_all(child_->stdin_pipe(), line.dump() + "\n");
    }
    template <class Match>
    Value wait_for(Match match) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        Value next;
        while (lines_.receive_until(next, deadline)) {
            if (next.contains("id") && next.contains("method")) {
                send({{"id", next["id"]}, {"result", {{"decision", "decline"}}}});
                continue;
            }
            if (match(next)) return next;
        }
        return Value();
    }

    std::optional<morvellan_server::system::process::Child> child_;
    std::thread reader_;
    morvellan_server::system::channel::Channel<Value> lines_;
    int next_id_ = 0;
};

}  // namespace morvellan_test
