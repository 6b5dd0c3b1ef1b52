// The launch plan of a terminal's shell: which program, arguments, folder and exact environment,
// and the shells the user can pick from.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"
#include "settings/settings.h"
#include "system/host/environment.h"
#include "system/host/login_env.h"
#include "system/process/command.h"

namespace morvellan_server::terminal::launch {

struct LaunchPlan {
    std::string program;  // the path text under which the shell was found
    std::vector<std::string> args;
    std::filesystem::path cwd;
    // The shell's whole environment: it starts with these entries and nothing else.
    std::map<std::string, std::string> env;
};

struct ShellEntry {
    std::string path;
    std::string name;
    bool operator==(const ShellEntry&) const = default;
};
MV_JSON_RECORD(ShellEntry);

// What a plan reads of the host; host_environment() gives the live values.
struct HostEnvironment {
    system::host::EnvBlock own;                       // our own environment block, in block order
    std::vector<system::process::EnvChange> changes;  // what every launched program gets changed
    system::host::LoginEnv login;                     // the captured login-shell environment
    std::optional<std::string> search_path;           // where bare shell names are looked up
};
HostEnvironment host_environment();

// The plan for the requested shell (an empty text counts as a request) in the requested folder,
// or "{shell} is not installed".
Result<LaunchPlan> launch_plan(const settings::Settings& settings, const std::optional<std::string>& folder,
                               const std::optional<std::string>& shell);
Result<LaunchPlan> launch_plan(const settings::TerminalSettings& terminal, const std::optional<std::string>& folder,
                               const std::optional<std::string>& shell, const HostEnvironment& host);

// The user's shell, else "/bin/sh".
std::string default_terminal_shell();

// A text with a folder part names the file itself (a regular file, not made absolute); a bare name
// is looked up on the search path, and a path found there that is not valid UTF-8 is no answer.
std::optional<std::string> resolve_shell(std::string_view shell);
std::optional<std::string> resolve_shell(std::string_view shell, const std::optional<std::string>& search_path);

// The default shell, then zsh, bash, fish, pwsh, powershell and cmd where found, one per shell name.
std::vector<ShellEntry> available_shells();
std::vector<ShellEntry> available_shells(const std::string& default_shell,
                                         const std::optional<std::string>& search_path);

// Replaces ${env:NAME} with the map's value (nothing when absent) and ${workspaceFolder} with the
// folder; any other ${...}, and a "${" without "}", stays as written. No escapes, no nesting.
std::string expand_vars(std::string_view text, const std::map<std::string, std::string>& env,
                        std::string_view workspace_folder);

// The file name of the path (extension kept), or the whole text when it has none.
std::string shell_display_name(std::string_view path);

// Our environment with the launch changes applied (names they remove dropped, names they set
// replaced, none added), without pairs that are not UTF-8 and without WEBKIT_DISABLE_DMABUF_RENDERER.
std::vector<std::pair<std::string, std::string>> inherited_environment();
std::vector<std::pair<std::string, std::string>> inherited_environment(
    const system::host::EnvBlock& own, const std::vector<system::process::EnvChange>& changes);

}  // namespace morvellan_server::terminal::launch
