// The login-shell environment: the user's interactive environment, read once from the user's
// shell, which takes precedence over the application's own when programs are started.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvellan_server::system::host {

struct EnvVar {
    std::string name;
    std::string value;
    bool operator==(const EnvVar&) const = default;
};
using LoginEnv = std::vector<EnvVar>;

// The process-wide list, created on first use; concurrent first callers wait for the one capture.
std::shared_ptr<const LoginEnv> login_env();

// What login_env creates: empty when MORVELLAN_LOGIN_ENV is set (the process already runs with
// the login environment) or when no shell is found; else the capture of the user's shell.
LoginEnv build_login_env();

// Runs the shell as an interactive login shell and reads its environment. Gives an empty list when
// the shell fails, prints nothing readable or is not done within the limit (its tree is ended then).
LoginEnv capture_login_env(const std::string& shell, std::chrono::milliseconds limit);

constexpr std::chrono::milliseconds login_capture_limit{5000};

// A non-empty value: the login list decides when it holds the name, else the application's own
// environment (when valid UTF-8).
std::optional<std::string> env_var(std::string_view name);
std::optional<std::string> env_var(std::string_view name, const LoginEnv& list);

// Whether the variable belongs in the export text for the Claude Code shell environment file.
bool login_var_applies(const EnvVar& var);
// Appends "export NAME='value'" lines for the variables that apply.
void write_login_exports(const LoginEnv& list, std::string& out);

}  // namespace morvellan_server::system::host
