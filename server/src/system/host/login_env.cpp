#include "system/host/login_env.h"

#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "json/text.h"
#include "logging/log.h"
#include "system/host/child_env.h"
#include "system/host/environment.h"
#include "system/host/shells.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::host {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::system::host";

// Variables that describe the capture's own shell, not the user's environment.
bool shell_local(std::string_view name) { return name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_"; }

std::string random_marker() {
    std::random_device device;
    std::string marker = "--morvellan-env-";
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) marker += digits[device() % 16];
    return marker + "--";
}

std::string single_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// env from our own PATH, so start-up files that replace PATH cannot hide it.
std::string env_program() {
    const char* path = std::getenv("PATH");
    std::error_code ec;
    const auto base = std::filesystem::current_path(ec);
    if (auto found = process::find_executable("env", path ? path : "/usr/bin:/bin", ec ? "" : base)) {
        return single_quoted(found->string());
    }
    return "env";
}

bool is_shell_name(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

LoginEnv parse_env_dump(std::string_view dump) {
    LoginEnv list;
    while (!dump.empty()) {
        const std::size_t end = dump.find('\0');
        const std::string_view entry = dump.substr(0, end);
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos && equals > 0) {
            const std::string_view name = entry.substr(0, equals);
            const std::string_view value = entry.substr(equals + 1);
            if (!shell_local(name) && utf8::is_valid(name) && utf8::is_valid(value)) {
                list.push_back({std::string(name), std::string(value)});
            }
        }
        if (end == std::string_view::npos) break;
        dump.remove_prefix(end + 1);
    }
    return list;
}

}  // namespace

LoginEnv capture_login_env(const std::string& shell, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string marker = random_marker();
    process::Command command;
    command.program = shell;
    // Output that start-up files print stays outside the markers.
    command.args = {"-l", "-i", "-c",
                    "printf '%s' '" + marker + "'; " + env_program() + " -0; printf '%s' '" + marker + "'"};
    command.env = child_environment();
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    // No controlling terminal, so an interactive shell cannot stop on it.
    command.new_session = true;
    auto child = scope::spawn_supervised(command);
    if (!child) {
        logging::info(kLogTarget, "could not start the login shell: " + child.error());
        return {};
    }

    std::string output;
    std::size_t body_start = std::string::npos;
    std::size_t body_end = std::string::npos;
    bool timed_out = false;
    char buffer[16384];
    while (body_end == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{child->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        auto got = process::read_some(child->stdout_pipe(), buffer, sizeof buffer);
        if (!got || got.value() == 0) break;
        output.append(buffer, got.value());
        if (body_start == std::string::npos) {
            const std::size_t at = output.find(marker);
            if (at != std::string::npos) body_start = at + marker.size();
        }
        if (body_start != std::string::npos) body_end = output.find(marker, body_start);
    }
    child->stdout_pipe().reset();

    if (!timed_out) {
        auto status = child->wait_until(deadline);
        timed_out = !status || !status.value();
    }
    if (timed_out) {
        child->kill_tree(SIGKILL);
        logging::info(kLogTarget, "the login shell did not report its environment in time");
        return {};
    }
    if (body_end == std::string::npos) {
        logging::info(kLogTarget, "the login shell did not report its environment");
        return {};
    }
    return parse_env_dump(std::string_view(output).substr(body_start, body_end - body_start));
}

LoginEnv build_login_env() {
    if (auto off = getenv_text("MORVELLAN_LOGIN_ENV"); off && !off->empty()) return {};
    const auto shell = user_shell();
    if (!shell) return {};
    return capture_login_env(*shell, login_capture_limit);
}

std::shared_ptr<const LoginEnv> login_env() {
    static const std::shared_ptr<const LoginEnv> list = std::make_shared<const LoginEnv>(build_login_env());
    return list;
}

std::optional<std::string> env_var(std::string_view name) { return env_var(name, *login_env()); }

std::optional<std::string> env_var(std::string_view name, const LoginEnv& list) {
    for (const EnvVar& var : list) {
        if (var.name != name) continue;
        if (var.value.empty()) return std::nullopt;
        return var.value;
    }
    auto value = getenv_text(std::string(name));
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool login_var_applies(const EnvVar& var) {
    for (std::string_view skipped : {"ENV", "PATH", "SHELL", "BASH_ENV", "MORVELLAN_LOGIN_ENV"}) {
        if (var.name == skipped) return false;
    }
    return getenv_text(var.name) != var.value;
}

void write_login_exports(const LoginEnv& list, std::string& out) {
    for (const EnvVar& var : list) {
        if (!login_var_applies(var)) continue;
        // The text is sourced by a shell: any other name would be shell code.
        if (!is_shell_name(var.name)) {
            logging::warn(kLogTarget,
                          "left out of the login exports, not a shell variable name: " + json::debug_quoted(var.name));
            continue;
        }
        out += "export ";
        out += var.name;
        out += "='";
        for (char c : var.value) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += "'\n";
    }
}

}  // namespace morvellan_server::system::host
