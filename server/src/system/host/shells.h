// Which shell runs users' and agents' command lines, and how it is called.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/host/login_env.h"
#include "system/process/command.h"

namespace morvellan_server::system::host {

// The lower-cased file stem: "bash", "zsh", "pwsh"; empty when there is none.
std::string shell_name(std::string_view shell_path);

// The arguments that make the shell run one command text ("bash" options not included).
std::vector<std::string> shell_args(std::string_view shell_path, std::string_view command_text);

// There are no Windows shells here: always empty.
std::vector<std::string> windows_shells();

// SHELL when set and non-empty, else the shell of the user's passwd entry, else the first shell
// of /etc/shells that exists.
std::optional<std::string> default_shell();

// SHELL when it names an existing file, else the passwd entry's shell, else the first existing
// shell of /etc/shells, else default_shell.
std::optional<std::string> user_shell();

// The passwd entry's shell, when it is an executable file and /etc/shells (when readable) lists it.
std::optional<std::string> passwd_shell();
// The first entry of /etc/shells that is an executable file.
std::optional<std::string> listed_shell();

// The command that runs the text in the user's shell with the quiet terminal environment and the
// login-shell variables, or nothing when no shell is found.
std::optional<process::Command> shell_command(std::string_view command_text);
std::optional<process::Command> shell_command(std::string_view command_text, const std::string& shell,
                                              const LoginEnv& list);

}  // namespace morvellan_server::system::host
