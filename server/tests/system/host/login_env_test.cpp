#include "system/host/login_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::system::host {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> find(const LoginEnv& list, std::string_view name) {
    for (const EnvVar& var : list) {
        if (var.name == name) return var.value;
    }
    return std::nullopt;
}

TEST(EnvVar, TheLoginListDecidesWhenItHoldsTheName) {
    ::setenv("MORVELLAN_T_BOTH", "own", 1);
    ::setenv("MORVELLAN_T_OWN", "own", 1);
    ::setenv("MORVELLAN_T_EMPTY", "", 1);
    ::setenv("MORVELLAN_T_BLANKED", "own", 1);
    const LoginEnv list = {{"MORVELLAN_T_BOTH", "login"}, {"MORVELLAN_T_BOTH", "later"}, {"MORVELLAN_T_BLANKED", ""}};
    EXPECT_EQ(env_var("MORVELLAN_T_BOTH", list), "login");
    EXPECT_EQ(env_var("MORVELLAN_T_OWN", list), "own");
    EXPECT_EQ(env_var("MORVELLAN_T_EMPTY", list), std::nullopt);
    EXPECT_EQ(env_var("MORVELLAN_T_BLANKED", list), std::nullopt);
    EXPECT_EQ(env_var("MORVELLAN_T_UNSET", list), std::nullopt);
    for (const char* name : {"MORVELLAN_T_BOTH", "MORVELLAN_T_OWN", "MORVELLAN_T_EMPTY", "MORVELLAN_T_BLANKED"}) {
        ::unsetenv(name);
    }
}

TEST(LoginExports, WriteOnlyWhatDiffersFromTheOwnEnvironment) {
    ::setenv("MORVELLAN_T_SAME", "same", 1);
    ::setenv("MORVELLAN_T_DIFF", "own", 1);
    const LoginEnv list = {{"PATH", "/x"},
                           {"SHELL", "/bin/zsh"},
                           {"ENV", "/e"},
                           {"BASH_ENV", "/b"},
                           {"MORVELLAN_LOGIN_ENV", "1"},
                           {"MORVELLAN_T_SAME", "same"},
                           {"MORVELLAN_T_DIFF", "login"},
                           {"MORVELLAN_T_QUOTE", "it's 'here'"}};
    std::string text = "# start\n";
    write_login_exports(list, text);
    EXPECT_EQ(text,
              "# start\n"
              "export MORVELLAN_T_DIFF='login'\n"
              "export MORVELLAN_T_QUOTE='it'\\''s '\\''here'\\'''\n");
    EXPECT_FALSE(login_var_applies({"MORVELLAN_T_SAME", "same"}));
    EXPECT_TRUE(login_var_applies({"MORVELLAN_T_UNSET", "x"}));
    std::string empty;
    write_login_exports({}, empty);
    EXPECT_EQ(empty, "");
    ::unsetenv("MORVELLAN_T_SAME");
    ::unsetenv("MORVELLAN_T_DIFF");
}

TEST(LoginExports, NamesThatAreNotShellNamesAreLeftOutOfTheSourcedFile) {
    morvellan_test::LogCapture log;
    const std::filesystem::path marker = morvellan_test::test_dir() / "ran";
    const std::string injected = "X;touch '" + marker.string() + "';Y";
    const LoginEnv list = {
        {"MORVELLAN_T_GOOD_1", "kept"}, {injected, "hidden-value"}, {"1ABC", "v"}, {"A-B", "v"}, {"A B", "v"},
        {"_under", "kept too"}};
    std::string text;
    write_login_exports(list, text);
    EXPECT_EQ(text, "export MORVELLAN_T_GOOD_1='kept'\nexport _under='kept too'\n");
    const std::string logged = log.take();
    EXPECT_THAT(logged, ::testing::HasSubstr("not a shell variable name"));
    EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("hidden-value")));

    // Sourced by a real shell, the file sets what it names and runs nothing.
    const std::filesystem::path file = morvellan_test::test_dir() / "shell-env.sh";
    morvellan_test::write_file(file, text);
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", ". \"$1\" && printf '%s|%s' \"$MORVELLAN_T_GOOD_1\" \"$_under\"", "sh", file.string()};
    command.stdout_stream = process::PipeStream{};
    auto child = process::spawn(command);
    MV_ASSERT_OK(child);
    EXPECT_EQ(morvellan_test::read_to_end(child->stdout_pipe()), "kept|kept too");
    EXPECT_TRUE(child->wait()->success());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CaptureLoginEnv, ReadsTheLoginShellsEnvironment) {
    const auto home = std::filesystem::path(std::getenv("HOME"));
    morvellan_test::write_file(home / ".bash_profile",
                               "echo noise from the profile\n"
                               "export MORVELLAN_LOGIN_ONLY='from login'\n"
                               "export MORVELLAN_MULTI='line one\nline two'\n"
                               "export PATH=\"/login/bin:$PATH\"\n");
    ::setenv("APPIMAGE", "/tmp/app.AppImage", 1);
    const LoginEnv list = capture_login_env("/bin/bash", 10s);
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(find(list, "MORVELLAN_LOGIN_ONLY"), "from login");
    EXPECT_EQ(find(list, "MORVELLAN_MULTI"), "line one\nline two");
    ASSERT_TRUE(find(list, "PATH"));
    EXPECT_EQ(find(list, "PATH")->rfind("/login/bin:", 0), 0u);
    EXPECT_EQ(find(list, "HOME"), home.string());
    // The capture runs with the child environment, and the shell's own bookkeeping stays out.
    for (const char* name : {"APPIMAGE", "PWD", "OLDPWD", "SHLVL", "_"}) EXPECT_FALSE(find(list, name)) << name;
}

TEST(CaptureLoginEnv, StartUpFilesThatReplacePathDoNotHideTheEnvironment) {
    const auto home = std::filesystem::path(std::getenv("HOME"));
    morvellan_test::write_file(home / ".bash_profile", "export PATH=/nonexistent\n");
    const LoginEnv list = capture_login_env("/bin/bash", 10s);
    EXPECT_EQ(find(list, "PATH"), "/nonexistent");
}

TEST(CaptureLoginEnv, AShellThatDoesNotFinishInTimeGivesNothingAndIsEnded) {
    morvellan_test::StandInInit init;
    const auto home = std::filesystem::path(std::getenv("HOME"));
    const auto pid_file = morvellan_test::test_dir() / "sleep.pid";
    morvellan_test::write_file(home / ".bash_profile", "sleep 1000 & echo $! > '" + pid_file.string() + "'; wait\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(capture_login_env("/bin/bash", 500ms).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const pid_t sleeper = morvellan_test::read_pid_file(pid_file);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(morvellan_test::wait_gone(sleeper, 2s));
}

TEST(CaptureLoginEnv, AShellThatCannotRunGivesNothing) {
    EXPECT_TRUE(capture_login_env((morvellan_test::test_dir() / "no-shell").string(), 1s).empty());
    const auto fake = morvellan_test::test_dir() / "silent-shell";
    morvellan_test::write_script(fake, "exit 0\n");
    EXPECT_TRUE(capture_login_env(fake.string(), 1s).empty());
}

TEST(BuildLoginEnv, IsOffWhenTheProcessAlreadyHasTheLoginEnvironment) {
    const auto ran = morvellan_test::test_dir() / "ran";
    const auto shell = morvellan_test::test_dir() / "recording-shell";
    morvellan_test::write_script(shell, "touch '" + ran.string() + "'\n");
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("MORVELLAN_LOGIN_ENV", "1", 1);
    EXPECT_TRUE(build_login_env().empty());
    EXPECT_FALSE(std::filesystem::exists(ran));
    ::unsetenv("MORVELLAN_LOGIN_ENV");
}

}  // namespace
}  // namespace morvellan_server::system::host
