#include "system/host/shells.h"

#include <map>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/path.h"
#include "system/process/process.h"

namespace morvellan_server::system::host {
namespace {

// Runs `env` through the command and reads its variables.
std::map<std::string, std::string> environment_seen_by(process::Command command) {
    command.stdout_stream = process::PipeStream{};
    command.stdin_stream = process::NullStream{};
    auto child = process::spawn(command);
    MV_EXPECT_OK(child);
    if (!child) return {};
    const std::string text = morvellan_test::read_to_end(child->stdout_pipe());
    EXPECT_TRUE(child->wait()->success());
    std::map<std::string, std::string> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return seen;
}

TEST(ShellName, IsTheLowerCasedStem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/bin/bash", "bash"},
        {"/usr/bin/ZSH", "zsh"},
        {"/opt/PowerShell.EXE", "powershell"},
        {"pwsh.exe", "pwsh"},
        {"/", ""},
        {"", ""},
        {"/bin/\xff", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(shell_name(path), name) << path;
}

TEST(ShellArgs, FollowTheShellsName) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(shell_args("/opt/pwsh", "dir"), (Args{"-NoProfile", "-NonInteractive", "-Command", "dir"}));
    EXPECT_EQ(shell_args("/x/PowerShell.EXE", "dir"), (Args{"-NoProfile", "-NonInteractive", "-Command", "dir"}));
    EXPECT_EQ(shell_args("/x/cmd", "dir"), (Args{"/C", "dir"}));
    EXPECT_EQ(shell_args("/bin/bash", "ls -l"), (Args{"-c", "ls -l"}));
    EXPECT_EQ(shell_args("", "ls"), (Args{"-c", "ls"}));
}

TEST(Shells, SHELLThenThePasswdEntryThenTheListOfShells) {
    EXPECT_TRUE(windows_shells().empty());
    const auto script = morvellan_test::test_dir() / "my-shell";
    morvellan_test::write_script(script, "");

    ::setenv("SHELL", script.c_str(), 1);
    EXPECT_EQ(user_shell(), script.string());
    EXPECT_EQ(default_shell(), script.string());

    // A folder is no shell to run commands in, but it is still the user's stated preference.
    const std::string folder = morvellan_test::test_dir().string();
    ::setenv("SHELL", folder.c_str(), 1);
    const auto fallback = passwd_shell() ? passwd_shell() : listed_shell();
    EXPECT_EQ(user_shell(), fallback ? fallback : std::optional<std::string>(folder));
    EXPECT_EQ(default_shell(), folder);

    ::unsetenv("SHELL");
    EXPECT_EQ(user_shell(), fallback);
    EXPECT_EQ(default_shell(), fallback);
    ASSERT_TRUE(fallback) << "this machine has a login shell";
}

TEST(ShellCommand, BashSeesTheQuietTerminalAndNoneOfTheRemovedVariables) {
    const std::map<std::string, std::string> own = {
        {"APPDIR", "/tmp/app"},
        {"APPIMAGE", "/tmp/app.AppImage"},
        {"ARGV0", "app"},
        {"OWD", "/tmp"},
        {"CLAUDECODE", "1"},
        {"CLAUDE_CODE_ENTRYPOINT", "cli"},
        {"CLAUDE_CODE_USE_BEDROCK", "1"},
        {"CLAUDE_CODE_OAUTH_TOKEN", "t"},
        {"CLAUDE_AGENT_SDK_VERSION", "1"},
        {"BASH_ENV", "/own/bash_env"},
        {"ENV", "/own/env"},
        {"TERM", "xterm-256color"},
        {"PAGER", "less"},
        {"NO_COLOR", "0"},
    };
    for (const auto& [name, value] : own) ::setenv(name.c_str(), value.c_str(), 1);
    const LoginEnv login = {
        {"MORVELLAN_LOGIN_ONLY", "yes"}, {"BASH_ENV", "/login/bash_env"}, {"PATH", "/login/bin:/usr/bin:/bin"}};

    auto command = shell_command("env", "/bin/bash", login);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->args, (std::vector<std::string>{"--noprofile", "--norc", "-c", "env"}));
    const auto seen = environment_seen_by(*command);
    for (const auto& [name, value] : own) ::unsetenv(name.c_str());

    const std::map<std::string, std::string> set = {
        {"TERM", "dumb"},
        {"NO_COLOR", "1"},
        {"PAGER", "cat"},
        {"GIT_PAGER", "cat"},
        {"MORVELLAN_LOGIN_ONLY", "yes"},
        {"PATH", "/login/bin:/usr/bin:/bin"},
        {"CLAUDE_CODE_USE_BEDROCK", "1"},
        {"CLAUDE_CODE_OAUTH_TOKEN", "t"},
    };
    for (const auto& [name, value] : set) {
        auto it = seen.find(name);
        ASSERT_NE(it, seen.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
    for (const char* name : {"BASH_ENV", "ENV", "APPDIR", "APPIMAGE", "ARGV0", "OWD", "CLAUDECODE",
                             "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_AGENT_SDK_VERSION"}) {
        EXPECT_EQ(seen.count(name), 0u) << name;
    }
}

TEST(ShellCommand, UsesTheUsersShellAndTheEffectivePath) {
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("BASH_ENV", "/own/bash_env", 1);
    auto command = shell_command("env");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, "/bin/bash");
    const auto seen = environment_seen_by(*command);
    ::unsetenv("BASH_ENV");
    EXPECT_EQ(seen.count("BASH_ENV"), 0u);
    EXPECT_EQ(seen.at("TERM"), "dumb");
    EXPECT_EQ(seen.at("PATH"), effective_path().value());
}

}  // namespace
}  // namespace morvellan_server::system::host
