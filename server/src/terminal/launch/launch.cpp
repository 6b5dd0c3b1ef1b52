#include "terminal/launch/launch.h"

#include <sys/stat.h>

#include <unordered_map>

#include "build_info.h"
#include "json/record.h"
#include "settings/terminal_env.h"
#include "system/host/child_env.h"
#include "system/host/path.h"
#include "system/host/shells.h"
#include "utf8/utf8.h"

namespace morvellan_server::terminal::launch {
namespace {

constexpr std::string_view kWebkitDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

bool is_regular_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> lookup(const system::host::EnvBlock& block, std::string_view name) {
    for (const auto& [key, value] : block) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::vector<std::string> shell_arguments(const std::string& program) {
    const std::string name = system::host::shell_name(program);
    if (name == "pwsh" || name == "powershell") return {"-NoLogo"};
    if (name == "cmd") return {};
    return {"-i"};
}

}  // namespace

MV_JSON_RECORD(ShellEntry) {
    using T = ShellEntry;
    static const auto d = json::record<T>("ShellEntry", {
                                                            json::required<&T::path>("path"),
                                                            json::required<&T::name>("name"),
                                                        });
    return d;
}

HostEnvironment host_environment() {
    HostEnvironment host;
    host.own = system::host::process_environment();
    host.changes = system::host::child_environment(host.own);
    const auto login = system::host::login_env();
    host.login = *login;
    host.search_path = system::host::effective_path(*login);
    return host;
}

std::vector<std::pair<std::string, std::string>> inherited_environment() {
    const auto own = system::host::process_environment();
    return inherited_environment(own, system::host::child_environment(own));
}

std::vector<std::pair<std::string, std::string>> inherited_environment(
    const system::host::EnvBlock& own, const std::vector<system::process::EnvChange>& changes) {
    std::unordered_map<std::string_view, const std::optional<std::string>*> changed;
    for (const auto& change : changes) changed[change.name] = &change.value;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, raw] : own) {
        const std::string* value = &raw;
        if (auto it = changed.find(name); it != changed.end()) {
            if (!*it->second) continue;
            value = &**it->second;
        }
        if (name == kWebkitDmabuf || !utf8::is_valid(name) || !utf8::is_valid(*value)) continue;
        pairs.emplace_back(name, *value);
    }
    return pairs;
}

std::string default_terminal_shell() { return system::host::user_shell().value_or("/bin/sh"); }

std::optional<std::string> resolve_shell(std::string_view shell) {
    return resolve_shell(shell, system::host::effective_path());
}

std::optional<std::string> resolve_shell(std::string_view shell, const std::optional<std::string>& search_path) {
    const std::string text(shell);
    if (text.find('/') != std::string::npos) {
        if (is_regular_file(text)) return text;
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    auto found = system::host::find_on_path(text, search_path);
    // Replacing its invalid bytes would name another file.
    if (!found || !utf8::is_valid(found->native())) return std::nullopt;
    return found->native();
}

std::vector<ShellEntry> available_shells() {
    return available_shells(default_terminal_shell(), system::host::effective_path());
}

std::vector<ShellEntry> available_shells(const std::string& default_shell,
                                         const std::optional<std::string>& search_path) {
    std::vector<ShellEntry> shells;
    auto add = [&](const std::string& path) {
        const std::string name = system::host::shell_name(path);
        for (const ShellEntry& entry : shells) {
            if (system::host::shell_name(entry.path) == name) return;
        }
        shells.push_back({path, shell_display_name(path)});
    };
    if (auto found = resolve_shell(default_shell, search_path)) add(*found);
    for (const char* name : {"zsh", "bash", "fish", "pwsh", "powershell", "cmd"}) {
        if (auto found = system::host::find_on_path(name, search_path)) add(utf8::lossy(found->native()));
    }
    return shells;
}

std::string expand_vars(std::string_view text, const std::map<std::string, std::string>& env,
                        std::string_view workspace_folder) {
    std::string result;
    for (;;) {
        const std::size_t open = text.find("${");
        if (open == std::string_view::npos) break;
        result.append(text.substr(0, open));
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            text.remove_prefix(open);
            break;
        }
        const std::string_view name = text.substr(open + 2, close - open - 2);
        if (name.substr(0, 4) == "env:") {
            if (auto it = env.find(std::string(name.substr(4))); it != env.end()) result += it->second;
        } else if (name == "workspaceFolder") {
            result.append(workspace_folder);
        } else {
            result.append(text.substr(open, close - open + 1));
        }
        text.remove_prefix(close + 1);
    }
    result.append(text);
    return result;
}

std::string shell_display_name(std::string_view path) {
    const std::filesystem::path file = std::filesystem::path(std::string(path)).filename();
    if (file.empty() || file == "." || file == "..") return utf8::lossy(path);
    return utf8::lossy(file.native());
}

Result<LaunchPlan> launch_plan(const settings::Settings& settings, const std::optional<std::string>& folder,
                               const std::optional<std::string>& shell) {
    return launch_plan(settings.terminal, folder, shell, host_environment());
}

Result<LaunchPlan> launch_plan(const settings::TerminalSettings& terminal, const std::optional<std::string>& folder,
                               const std::optional<std::string>& shell, const HostEnvironment& host) {
    const std::string shell_text = shell ? *shell : default_terminal_shell();
    auto program = resolve_shell(shell_text, host.search_path);
    if (!program) return fail(shell_text + " is not installed");

    LaunchPlan plan;
    plan.program = *program;
    plan.args = shell_arguments(plan.program);

    std::map<std::string, std::string>& env = plan.env;
    for (auto& [name, value] : inherited_environment(host.own, host.changes)) env.insert_or_assign(name, value);
    for (const auto& [name, value] : host.login) {
        if (name != kWebkitDmabuf) env.insert_or_assign(name, value);
    }
    // Every value is expanded before any is applied, so a reference sees inherited and login
    // values, never another settings entry.
    const std::string workspace = folder.value_or("");
    std::vector<std::pair<const std::string*, std::optional<std::string>>> expanded;
    for (const auto& [name, value] : terminal.env) {
        expanded.emplace_back(&name, value ? std::optional(expand_vars(*value, env, workspace)) : std::nullopt);
    }
    for (auto& [name, value] : expanded) {
        if (value)
            env.insert_or_assign(*name, std::move(*value));
        else
            env.erase(*name);
    }
    env.insert_or_assign("TERM", "xterm-256color");
    env.insert_or_assign("COLORTERM", "truecolor");
    env.insert_or_assign("TERM_PROGRAM", "morvellan");
    env.insert_or_assign("TERM_PROGRAM_VERSION", std::string(kAppVersion));
    const auto lang = env.find("LANG");
    if (auto utf8 = settings::utf8_lang(terminal.detectLocale,
                                        lang == env.end() ? std::nullopt : std::optional(lang->second))) {
        env.insert_or_assign("LANG", std::move(*utf8));
    }

    const std::string home_text = lookup(host.own, "HOME").value_or("");
    const std::filesystem::path home = home_text.empty() ? "/" : home_text;
    const std::filesystem::path base = folder ? std::filesystem::path(*folder) : home;
    plan.cwd = base;
    if (auto start = settings::start_folder(terminal)) {
        const std::filesystem::path joined = base / expand_vars(*start, env, workspace);
        std::error_code ec;
        if (std::filesystem::is_directory(joined, ec)) plan.cwd = joined;
    }
    env.insert_or_assign("PWD", utf8::lossy(plan.cwd.native()));
    return plan;
}

}  // namespace morvellan_server::terminal::launch
