// A Codex app-server started as a chat starts one: program, arguments, environment and opening
// lines from the dispatch table, through the process layer. Its output is read on a thread of its
// own; a test takes answers and notifications from it in order, each wait bounded by a hang guard.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "json/value.h"
#include "provider/turn/dispatch.h"
#include "result.h"
#include "system/channel/channel.h"
#include "system/process/process.h"

namespace morvellan_test {

// A loopback port nothing listens on: bound once, then closed.
inline int closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

class AppServer {
public:
    static constexpr std::chrono::seconds kGuard{120};

    AppServer() = default;
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;
    ~AppServer() { stop(); }

    // Starts the kind's program with what the launch gives it and writes its opening lines;
    // standard error goes to the file.
    morvellan_server::Status start(const morvellan_server::provider::turn::LaunchInput& input,
                                   const std::filesystem::path& stderr_file) {
        namespace sp = morvellan_server::system::process;
        namespace turn = morvellan_server::provider::turn;
        using morvellan_server::types::AgentKind;
        sp::Command command = MV_TRY(turn::program(AgentKind::Codex));
        for (auto& arg : MV_TRY(turn::launch_args(AgentKind::Codex, input))) command.arg(arg);
        for (auto& [name, value] : MV_TRY(turn::launch_env(AgentKind::Codex, input))) command.set_env(name, value);
        command.cwd = input.cwd;
        command.stdin_stream = sp::PipeStream{};
        command.stdout_stream = sp::PipeStream{};
        const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) return morvellan_server::fail("cannot open " + stderr_file.string());
        command.stderr_stream = sp::FdStream{err};
        auto child = sp::spawn(command);
        ::close(err);
        if (!child) return std::move(child).take_error();
        child_.emplace(std::move(*child));
        lines_ = std::make_unique<morvellan_server::system::channel::Channel<morvellan_server::json::Value>>();
        passed_.clear();
        reader_ = std::thread([this, out = std::move(child_->stdout_pipe())] { read_lines(out); });
        for (const auto& line : turn::first_input(AgentKind::Codex, input)) {
            if (!send(line)) return morvellan_server::fail("the app-server took no input");
        }
        return {};
    }

    bool send(std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        return child_ && static_cast<bool>(morvellan_server::system::process::write_all(child_->stdin_pipe(), text));
    }

    // The answer (result or error) to the request with the id.
    std::optional<morvellan_server::json::Value> answer(int id) {
        return take([id](const morvellan_server::json::Value& v) {
            return v.contains("id") && v.at("id") == id && (v.contains("result") || v.contains("error"));
        });
    }
    // The next notification of the method; with a turn id, only one about that turn.
    std::optional<morvellan_server::json::Value> notification(std::string_view method,
                                                              std::optional<std::string> turn_id = std::nullopt) {
        return take([&](const morvellan_server::json::Value& v) {
            if (v.contains("id") || v.value("method", "") != method) return false;
            if (!turn_id) return true;
            const auto* params = v.contains("params") ? &v.at("params") : nullptr;
            return params && params->contains("turn") && params->at("turn").value("id", "") == *turn_id;
        });
    }

    // What was read and not taken yet, one line each: for failure messages.
    std::string passed_over() const {
        std::string text;
        for (const auto& value : passed_) text += morvellan_server::json::write_text(value).substr(0, 400) + "\n";
        return text;
    }

    // Ends the process tree and the reader.
    void stop() {
        if (child_) {
            child_->stdin_pipe().reset();
            child_->tree().signal_tree(SIGKILL);
            (void)child_->wait_until(std::chrono::steady_clock::now() + kGuard);
        }
        if (reader_.joinable()) reader_.join();
        child_.reset();
    }

private:
    void read_lines(const morvellan_server::system::process::Fd& out) {
        std::string pending;
        char buffer[65536];
        for (;;) {
            auto got = morvellan_server::system::process::read_some(out, buffer, sizeof buffer);
            if (!got || *got == 0) break;
            pending.append(buffer, *got);
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                if (auto value = morvellan_server::json::parse(std::string_view(pending).substr(start, end - start)))
                    lines_->send(std::move(*value));
            }
            pending.erase(0, start);
        }
        lines_->close();
    }

    std::optional<morvellan_server::json::Value> take(
        const std::function<bool(const morvellan_server::json::Value&)>& wanted) {
        for (auto it = passed_.begin(); it != passed_.end(); ++it) {
            if (!wanted(*it)) continue;
            auto value = std::move(*it);
            passed_.erase(it);
            return value;
        }
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        morvellan_server::json::Value value;
        while (lines_ && lines_->receive_until(value, deadline)) {
            if (wanted(value)) return value;
            passed_.push_back(std::move(value));
        }
        return std::nullopt;
    }

    std::optional<morvellan_server::system::process::Child> child_;
    std::unique_ptr<morvellan_server::system::channel::Channel<morvellan_server::json::Value>> lines_;
    std::deque<morvellan_server::json::Value> passed_;
    std::thread reader_;
};

}  // namespace morvellan_test
