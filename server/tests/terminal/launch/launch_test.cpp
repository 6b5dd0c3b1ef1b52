#include "terminal/launch/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "json/codec.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::terminal::launch {
namespace {

using morvellan_test::test_dir;
using settings::DetectLocale;
using settings::TerminalSettings;
using Env = std::map<std::string, std::string>;

void make_file(const std::filesystem::path& path, bool executable = true) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

HostEnvironment host(system::host::EnvBlock own = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}}) {
    HostEnvironment h;
    h.own = std::move(own);
    h.search_path = "/usr/bin:/bin";
    return h;
}

LaunchPlan plan_of(const TerminalSettings& terminal, const HostEnvironment& h,
                   std::optional<std::string> folder = std::nullopt, std::string shell = "/bin/sh") {
    auto plan = launch_plan(terminal, folder, shell, h);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? std::move(plan).value() : LaunchPlan{};
}

std::optional<std::string> var(const LaunchPlan& plan, const std::string& name) {
    auto it = plan.env.find(name);
    if (it == plan.env.end()) return std::nullopt;
    return it->second;
}

TEST(LaunchPlan, FixedEntriesWinOverSettingsAndLangIsSetAnewAfterRemoval) {
    TerminalSettings terminal;
    terminal.env = {{"LANG", std::nullopt}, {"TERM", "dumb"}, {"TERM_PROGRAM_VERSION", "1"}};
    const LaunchPlan plan = plan_of(terminal, host({{"LANG", "de_DE.UTF-8"}, {"HOME", "/h"}}));
    EXPECT_EQ(var(plan, "LANG"), "en_US.UTF-8");
    EXPECT_EQ(var(plan, "TERM"), "xterm-256color");
    EXPECT_EQ(var(plan, "COLORTERM"), "truecolor");
    EXPECT_EQ(var(plan, "TERM_PROGRAM"), "morvellan");
    EXPECT_EQ(var(plan, "TERM_PROGRAM_VERSION"), "26.11.10");
    EXPECT_EQ(plan.program, "/bin/sh");
    EXPECT_EQ(plan.args, std::vector<std::string>{"-i"});
}

TEST(LaunchPlan, SettingsValuesAreExpandedAgainstInheritedAndLoginOnly) {
    TerminalSettings terminal;
    terminal.env = {{"A", "${env:PATH}:/tools"}, {"B", "${HOME}"},     {"C", "${env:NOPE}x"},
                    {"D", "${workspaceFolder}"}, {"E", "a${b"},        {"F", "${env:A}"},
                    {"G", "${env:LOGIN}"},       {"H", "${env:A${B}}"}};
    HostEnvironment h = host();
    h.login = {{"LOGIN", "from-login"}, {"PATH", "/login/bin"}};
    const LaunchPlan plan = plan_of(terminal, h);
    EXPECT_EQ(var(plan, "A"), "/login/bin:/tools");
    EXPECT_EQ(var(plan, "B"), "${HOME}");
    EXPECT_EQ(var(plan, "C"), "x");
    EXPECT_EQ(var(plan, "D"), "");
    EXPECT_EQ(var(plan, "E"), "a${b");
    EXPECT_EQ(var(plan, "F"), "");  // another settings entry is not seen
    EXPECT_EQ(var(plan, "G"), "from-login");
    EXPECT_EQ(var(plan, "H"), "}");
    EXPECT_EQ(var(plan, "PATH"), "/login/bin");
}

TEST(LaunchPlan, WorkspaceFolderIsTheRequestedFolder) {
    TerminalSettings terminal;
    terminal.env = {{"W", "<${workspaceFolder}>"}};
    EXPECT_EQ(var(plan_of(terminal, host(), "/proj"), "W"), "</proj>");
}

TEST(LaunchPlan, LangTable) {
    struct Case {
        DetectLocale mode;
        std::optional<std::string> lang;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {DetectLocale::Auto, "de_DE.ISO-8859-1", "de_DE.UTF-8"},
        {DetectLocale::Auto, "en_US.UTF-8", "en_US.UTF-8"},
        {DetectLocale::Auto, "de_DE.utf8", "de_DE.utf8"},
        {DetectLocale::Auto, "C", "en_US.UTF-8"},
        {DetectLocale::Auto, std::nullopt, "en_US.UTF-8"},
        {DetectLocale::Auto, "fr_FR@euro", "fr_FR.UTF-8"},
        {DetectLocale::On, "en_US.UTF-8", "en_US.UTF-8"},
        {DetectLocale::On, "C.UTF-8", "en_US.UTF-8"},
        {DetectLocale::Off, "de_DE.ISO-8859-1", "de_DE.ISO-8859-1"},
        {DetectLocale::Off, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        TerminalSettings terminal;
        terminal.detectLocale = c.mode;
        system::host::EnvBlock own = {{"HOME", "/h"}};
        if (c.lang) own.emplace_back("LANG", *c.lang);
        EXPECT_EQ(var(plan_of(terminal, host(own)), "LANG"), c.want) << c.lang.value_or("(none)");
    }
}

TEST(LaunchPlan, MissingShellsAndFoldersAreNotInstalled) {
    const std::string folder = test_dir().string();
    for (const std::string& shell : {std::string("no-such-shell-here"), folder, folder + "/absent", std::string()}) {
        auto plan = launch_plan(TerminalSettings{}, std::nullopt, shell, host());
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), shell + " is not installed");
    }
}

TEST(LaunchPlan, ArgumentsFollowTheShellName) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {{"pwsh", {"-NoLogo"}}, {"powershell.exe", {"-NoLogo"}},
                 {"CMD", {}},           {"CMD.EXE", {}},
                 {"bash", {"-i"}},      {"nu", {"-i"}},
                 {"zsh", {"-i"}}};
    for (const auto& c : cases) {
        const std::filesystem::path stand_in = test_dir() / "bin" / c.name;
        make_file(stand_in);
        const LaunchPlan plan = plan_of(TerminalSettings{}, host(), std::nullopt, stand_in.string());
        EXPECT_EQ(plan.program, stand_in.string());
        EXPECT_EQ(plan.args, c.args) << c.name;
    }
}

TEST(LaunchPlan, BareNamesAreFoundOnTheSearchPath) {
    const std::filesystem::path bin = test_dir() / "bin";
    make_file(bin / "nu");
    HostEnvironment h = host();
    h.search_path = bin.string();
    EXPECT_EQ(plan_of(TerminalSettings{}, h, std::nullopt, "nu").program, (bin / "nu").string());
}

TEST(LaunchPlan, AShellFoundUnderAPathThatIsNotUtf8IsNotResolved) {
    const std::filesystem::path bin = test_dir() / "bin";
    const std::filesystem::path odd = test_dir() / "b\xff";
    make_file(bin / "sh\xff");
    make_file(odd / "nu");
    const struct {
        std::string search_path;
        std::string shell;
    } cases[] = {{bin.string(), "sh\xff"}, {odd.string(), "nu"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search_path + " " + c.shell);
        EXPECT_EQ(resolve_shell(c.shell, c.search_path), std::nullopt);
        HostEnvironment h = host();
        h.search_path = c.search_path;
        auto plan = launch_plan(TerminalSettings{}, std::nullopt, c.shell, h);
        ASSERT_FALSE(plan) << plan.value().program;
        EXPECT_EQ(plan.error(), c.shell + " is not installed");
    }
}

TEST(LaunchPlan, WorkingFolder) {
    const std::filesystem::path proj = test_dir() / "proj";
    const std::filesystem::path work = test_dir() / "work";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(proj);
    auto folder_with = [&](std::optional<std::string> cwd) {
        TerminalSettings terminal;
        terminal.cwd = std::move(cwd);
        return plan_of(terminal, host(), proj.string()).cwd;
    };
    EXPECT_EQ(folder_with("src"), proj);  // absent
    std::filesystem::create_directories(proj / "src");
    EXPECT_EQ(folder_with("src"), proj / "src");
    EXPECT_EQ(folder_with("   "), proj);
    EXPECT_EQ(folder_with(work.string()), work);
    EXPECT_EQ(folder_with("${workspaceFolder}/src"), proj / "src");
    EXPECT_EQ(folder_with(std::nullopt), proj);
}

TEST(LaunchPlan, HomeIsTheBaseAndSlashWithoutIt) {
    EXPECT_EQ(plan_of(TerminalSettings{}, host({{"HOME", "/home/u"}})).cwd, "/home/u");
    EXPECT_EQ(plan_of(TerminalSettings{}, host({{"PATH", "/bin"}})).cwd, "/");
}

TEST(LaunchPlan, PwdIsTheChosenFolder) {
    TerminalSettings terminal;
    terminal.env = {{"PWD", "/elsewhere"}};
    const LaunchPlan plan = plan_of(terminal, host(), "/proj");
    EXPECT_EQ(var(plan, "PWD"), "/proj");
    EXPECT_EQ(plan.cwd, "/proj");
}

TEST(LaunchPlan, InheritedLayerDropsWhatItMust) {
    HostEnvironment h = host({{"HOME", "/h"},
                              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                              {"BAD\xff", "x"},
                              {"BADVALUE", "a\xc3"},
                              {"DROPPED", "1"},
                              {"REPLACED", "old"},
                              {"KEPT", "k"}});
    h.changes = {{"DROPPED", std::nullopt}, {"REPLACED", "new"}, {"ABSENT", "added?"}};
    h.login = {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"KEPT", "login"}};
    const LaunchPlan plan = plan_of(TerminalSettings{}, h);
    EXPECT_EQ(var(plan, "WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
    EXPECT_EQ(var(plan, "BAD\xff"), std::nullopt);
    EXPECT_EQ(var(plan, "BADVALUE"), std::nullopt);
    EXPECT_EQ(var(plan, "DROPPED"), std::nullopt);
    EXPECT_EQ(var(plan, "REPLACED"), "new");
    EXPECT_EQ(var(plan, "ABSENT"), std::nullopt);
    EXPECT_EQ(var(plan, "KEPT"), "login");
    const Env expected = {{"HOME", "/h"},
                          {"KEPT", "login"},
                          {"REPLACED", "new"},
                          {"TERM", "xterm-256color"},
                          {"COLORTERM", "truecolor"},
                          {"TERM_PROGRAM", "morvellan"},
                          {"TERM_PROGRAM_VERSION", "26.11.10"},
                          {"LANG", "en_US.UTF-8"},
                          {"PWD", "/h"}};
    EXPECT_EQ(plan.env, expected);
}

TEST(ExpandVars, Cases) {
    const Env env = {{"A", "1"}, {"PATH", "/bin"}};
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"${env:A}${env:A}", "11"},
        {"${env:PATH}:/tools", "/bin:/tools"},
        {"${HOME}", "${HOME}"},
        {"${env:NOPE}x", "x"},
        {"[${workspaceFolder}]", "[/w]"},
        {"a${b", "a${b"},
        {"${env:A${B}}", "}"},
        {"${}", "${}"},
        {"${env:a}", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(expand_vars(text, env, "/w"), want) << text;
}

TEST(ShellDisplayName, Cases) {
    EXPECT_EQ(shell_display_name("/usr/bin/bash"), "bash");
    EXPECT_EQ(shell_display_name("pwsh.exe"), "pwsh.exe");
    EXPECT_EQ(shell_display_name("/opt/.."), "/opt/..");
    EXPECT_EQ(shell_display_name("/bin/\xffsh"), "\xef\xbf\xbdsh");
}

TEST(AvailableShells, OneEntryPerShellNameAndMissingOnesSkipped) {
    const std::filesystem::path bin = test_dir() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink("/usr/bin/bash", bin / "bash");
    EXPECT_EQ(available_shells("/usr/bin/bash", bin.string()), (std::vector<ShellEntry>{{"/usr/bin/bash", "bash"}}));
    make_file(bin / "fish");
    make_file(bin / "zsh", false);  // not executable: not found
    EXPECT_EQ(available_shells("no-such-default", bin.string()),
              (std::vector<ShellEntry>{{(bin / "bash").string(), "bash"}, {(bin / "fish").string(), "fish"}}));
    EXPECT_TRUE(available_shells("no-such-default", (test_dir() / "none").string()).empty());
}

TEST(ShellEntry, JsonForm) {
    EXPECT_EQ(json::to_text(ShellEntry{"/bin/bash", "bash"}), R"({"path":"/bin/bash","name":"bash"})");
}

}  // namespace
}  // namespace morvellan_server::terminal::launch
