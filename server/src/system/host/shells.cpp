#include "system/host/shells.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "system/host/command.h"
#include "system/host/environment.h"
#include "system/host/path.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::host {
namespace {

constexpr const char* kShellsFile = "/etc/shells";

bool is_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_executable_file(const std::string& path) { return is_file(path) && ::access(path.c_str(), X_OK) == 0; }

std::optional<std::vector<std::string>> read_shells_file() {
    std::ifstream in(kShellsFile);
    if (!in) return std::nullopt;
    std::vector<std::string> shells;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t end = line.find_last_not_of(" \t\r");
        shells.push_back(line.substr(start, end - start + 1));
    }
    return shells;
}

}  // namespace

std::string shell_name(std::string_view shell_path) {
    const std::string text(shell_path);
    if (!utf8::is_valid(text)) return {};
    std::string stem = std::filesystem::path(text).stem().string();
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return stem;
}

std::vector<std::string> shell_args(std::string_view shell_path, std::string_view command_text) {
    const std::string name = shell_name(shell_path);
    if (name == "powershell" || name == "pwsh") {
        return {"-NoProfile", "-NonInteractive", "-Command", std::string(command_text)};
    }
    if (name == "cmd") return {"/C", std::string(command_text)};
    return {"-c", std::string(command_text)};
}

std::vector<std::string> windows_shells() { return {}; }

std::optional<std::string> passwd_shell() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (found->pw_shell == nullptr) return std::nullopt;
    const std::string shell = found->pw_shell;
    if (shell.empty() || !utf8::is_valid(shell) || !is_executable_file(shell)) return std::nullopt;
    // Accounts that may not log in (nologin, false) are kept out by the list of login shells.
    if (auto listed = read_shells_file()) {
        if (std::find(listed->begin(), listed->end(), shell) == listed->end()) return std::nullopt;
    }
    return shell;
}

std::optional<std::string> listed_shell() {
    auto listed = read_shells_file();
    if (!listed) return std::nullopt;
    for (const std::string& shell : *listed) {
        if (utf8::is_valid(shell) && is_executable_file(shell)) return shell;
    }
    return std::nullopt;
}

std::optional<std::string> default_shell() {
    if (auto shells = windows_shells(); !shells.empty()) return shells.front();
    if (auto shell = getenv_text("SHELL"); shell && !shell->empty()) return shell;
    if (auto shell = passwd_shell()) return shell;
    return listed_shell();
}

std::optional<std::string> user_shell() {
    if (auto shell = getenv_text("SHELL"); shell && is_file(*shell)) return shell;
    if (auto shell = passwd_shell()) return shell;
    if (auto shell = listed_shell()) return shell;
    return default_shell();
}

std::optional<process::Command> shell_command(std::string_view command_text) {
    auto shell = user_shell();
    if (!shell) return std::nullopt;
    return shell_command(command_text, *shell, *login_env());
}

std::optional<process::Command> shell_command(std::string_view command_text, const std::string& shell,
                                              const LoginEnv& list) {
    process::Command command = hidden_command_os(shell);
    if (shell_name(shell) == "bash") {
        command.arg("--noprofile");
        command.arg("--norc");
    }
    for (std::string& arg : shell_args(shell, command_text)) command.arg(std::move(arg));
    for (const EnvVar& var : list) command.set_env(var.name, var.value);
    command.remove_env("BASH_ENV");
    command.remove_env("ENV");
    command.set_env("TERM", "dumb");
    command.set_env("NO_COLOR", "1");
    command.set_env("PAGER", "cat");
    command.set_env("GIT_PAGER", "cat");
    if (auto path = effective_path(list)) command.set_env("PATH", *path);
    return command;
}

}  // namespace morvellan_server::system::host
