// Process scopes against stand-in systemd-run and systemctl scripts that record their arguments.
#include "system/scope/scope.h"

#include <thread>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::system::scope {
namespace {

using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_script;

// Lower-case hexadecimal digits and hyphens in the given places ('x' a digit, '-' a hyphen).
bool has_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
        if (shape[i] == 'x' ? !hex : text[i] != shape[i]) return false;
    }
    return true;
}

bool is_unit_name(std::string_view name, std::string_view label) {
    const std::string prefix = "morvellan-" + std::string(label) + "-";
    constexpr std::string_view suffix = ".scope";
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() + suffix.size()) return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    const std::string_view uuid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Version 4 with the RFC variant.
    return has_shape(uuid, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx") &&
           std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ScopeStandIns : public ::testing::Test {
protected:
    void SetUp() override {
        write_script(bin / "systemd-run", "echo \"$*\" >> '" + run_log.string() +
                                              "'\n"
                                              "if [ -e '" +
                                              reject.string() +
                                              "' ]; then\n"
                                              "  case \" $* \" in *' --expand-environment=no '*) exit 1;; esac\n"
                                              "fi\n"
                                              "if [ -e '" +
                                              broken.string() +
                                              "' ]; then exit 1; fi\n"
                                              "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
                                              "shift\n"
                                              "exec \"$@\"\n");
        write_script(bin / "systemctl", "echo \"$*\" >> '" + ctl_log.string() + "'\nexit $(cat '" + ctl_exit.string() +
                                            "' 2>/dev/null || echo 0)\n");
        write_file(meminfo, "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
        write_file(cgroup, "0::/user.slice/user-1000.slice/user@1000.service/app.slice/terminal.scope\n");
    }

    ScopeHost host() const {
        ScopeHost host;
        host.runtime_dir = "/run/user/1000";
        host.search_path = bin.string() + ":/usr/bin:/bin";
        host.systemctl = (bin / "systemctl").string();
        host.meminfo = meminfo;
        host.cgroup = cgroup;
        host.slice = slice;
        return host;
    }

    const std::filesystem::path dir = test_dir();
    const std::filesystem::path bin = dir / "bin";
    const std::filesystem::path run_log = dir / "systemd-run.log";
    const std::filesystem::path ctl_log = dir / "systemctl.log";
    const std::filesystem::path reject = dir / "reject-expand";
    const std::filesystem::path broken = dir / "broken";
    const std::filesystem::path ctl_exit = dir / "systemctl-exit";
    const std::filesystem::path meminfo = dir / "meminfo";
    const std::filesystem::path cgroup = dir / "cgroup";
    const std::string slice = installation_slice("/opt/morvellan/morvellan");
};

TEST_F(ScopeStandIns, TheProbeRunsOnceUnderSixteenConcurrentCallers) {
    Scopes scopes(host());
    std::vector<std::thread> threads;
    std::vector<std::optional<ScopeRunner>> seen(16);
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { seen[i] = scopes.available(); });
    for (auto& thread : threads) thread.join();

    const ScopeRunner expected{(bin / "systemd-run").string(), true};
    for (const auto& runner : seen) EXPECT_EQ(runner, expected);
    EXPECT_EQ(lines_of(run_log),
              (std::vector<std::string>{"--user --scope --quiet --collect --expand-environment=no --slice=" + slice +
                                        " --property=OOMPolicy=stop --property=TimeoutStopSec=5s -- true"}));
    // The earlier launch's slice is stopped first; the limits follow the 16 GiB of the fake meminfo.
    EXPECT_EQ(lines_of(ctl_log),
              (std::vector<std::string>{"--user stop " + slice,
                                        "--user set-property --runtime app-morvellan-agents.slice "
                                        "MemoryHigh=10737418240 MemoryMax=12884901888 MemorySwapMax=infinity"}));
}

TEST_F(ScopeStandIns, ASystemdRunThatRejectsTheExpandOptionIsProbedWithoutIt) {
    write_file(reject, "");
    Scopes scopes(host());
    ASSERT_EQ(scopes.available(), (ScopeRunner{(bin / "systemd-run").string(), false}));
    const auto probes = lines_of(run_log);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_NE(probes[0].find("--expand-environment=no"), std::string::npos);
    EXPECT_EQ(probes[1].find("--expand-environment=no"), std::string::npos);

    process::Command command;
    command.program = "true";
    const auto wrapped = scopes.wrap(command, "agent", "5s");
    for (const std::string& arg : wrapped.command.args) EXPECT_NE(arg, "--expand-environment=no");
}

TEST_F(ScopeStandIns, WrappedCommandsRunInANamedScopeWithTheCallersEnvironmentAndFolder) {
    Scopes scopes(host());
    process::Command command;
    command.program = "sh";
    command.args = {"-c", "pwd; echo \"$MORVELLAN_T_FOO\"; echo \"${MORVELLAN_T_GONE-unset}\""};
    command.cwd = dir;
    command.set_env("MORVELLAN_T_FOO", "foo value").remove_env("MORVELLAN_T_GONE");
    command.stdout_stream = process::PipeStream{};
    ::setenv("MORVELLAN_T_GONE", "here", 1);

    WrappedCommand wrapped = scopes.wrap(command, "agent", "5s");
    ASSERT_TRUE(wrapped.unit);
    EXPECT_TRUE(is_unit_name(*wrapped.unit, "agent")) << *wrapped.unit;
    EXPECT_EQ(wrapped.command.program, (bin / "systemd-run").string());
    EXPECT_EQ(wrapped.command.args,
              (std::vector<std::string>{"--user", "--scope", "--quiet", "--collect", "--expand-environment=no",
                                        "--slice=" + slice, "--unit=" + *wrapped.unit, "--property=OOMPolicy=stop",
                                        "--property=TimeoutStopSec=5s", "--", "sh", "-c", command.args[1]}));
    EXPECT_EQ(wrapped.command.env, command.env);
    EXPECT_EQ(wrapped.command.cwd, dir);
    // Streams are the caller's to set on the new command.
    EXPECT_TRUE(std::holds_alternative<process::InheritStream>(wrapped.command.stdout_stream));

    wrapped.command.stdout_stream = process::PipeStream{};
    auto child = process::spawn(wrapped.command);
    MV_ASSERT_OK(child);
    EXPECT_EQ(morvellan_test::read_to_end(child->stdout_pipe()),
              std::filesystem::canonical(dir).string() + "\nfoo value\nunset\n");
    EXPECT_TRUE(child->wait()->success());
    ::unsetenv("MORVELLAN_T_GONE");
}

TEST_F(ScopeStandIns, WithoutARuntimeFolderCommandsRunUnchangedAndNothingIsRun) {
    ScopeHost off = host();
    off.runtime_dir.reset();
    Scopes scopes(off);
    process::Command command;
    command.program = "true";
    command.args = {"x"};
    command.stdout_stream = process::PipeStream{};
    const auto wrapped = scopes.wrap(command, "command", "3s");
    EXPECT_FALSE(wrapped.unit);
    EXPECT_EQ(wrapped.command.program, "true");
    EXPECT_EQ(wrapped.command.args, command.args);
    EXPECT_TRUE(std::holds_alternative<process::PipeStream>(wrapped.command.stdout_stream));
    EXPECT_FALSE(std::filesystem::exists(run_log));
    EXPECT_FALSE(std::filesystem::exists(ctl_log));
}

TEST_F(ScopeStandIns, WithoutSystemdRunScopesAreOffAndNothingIsRun) {
    ScopeHost off = host();
    off.search_path = (dir / "empty").string();
    Scopes scopes(off);
    EXPECT_FALSE(scopes.available());
    EXPECT_FALSE(std::filesystem::exists(ctl_log));
}

TEST_F(ScopeStandIns, WhenBothProbesFailScopesAreOffAndNoLimitIsSet) {
    write_file(broken, "");
    Scopes scopes(host());
    EXPECT_FALSE(scopes.available());
    EXPECT_EQ(lines_of(run_log).size(), 2u);
    EXPECT_EQ(lines_of(ctl_log), (std::vector<std::string>{"--user stop " + slice}));
}

TEST_F(ScopeStandIns, InsideAnAgentScopeTheSliceIsNotStopped) {
    write_file(cgroup, "0::/user.slice/user@1000.service/app.slice/" + slice +
                           "/morvellan-agent-0f6e2b1c-1111-4222-8333-444455556666.scope\n");
    Scopes scopes(host());
    ASSERT_TRUE(scopes.available());
    const auto calls = lines_of(ctl_log);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("--user set-property", 0), 0u);
}

TEST_F(ScopeStandIns, AFailedLimitLeavesScopesOn) {
    write_file(ctl_exit, "1\n");
    Scopes scopes(host());
    EXPECT_TRUE(scopes.available());
    EXPECT_FALSE(scopes.systemctl_user({"status"}));
}

TEST_F(ScopeStandIns, MeminfoWithoutANumberSetsNoLimits) {
    write_file(meminfo, "MemTotal:       many kB\n");
    Scopes scopes(host());
    ASSERT_TRUE(scopes.available());
    EXPECT_EQ(lines_of(ctl_log), (std::vector<std::string>{"--user stop " + slice}));
}

TEST(MemoryLimits, FollowTheTotalMemory) {
    constexpr std::uint64_t gib = 1024ULL * 1024 * 1024;
    struct Case {
        std::string meminfo;
        std::optional<MemoryLimits> limits;
    };
    const std::vector<Case> cases = {
        {"MemTotal:       16777216 kB\n", MemoryLimits{10 * gib, 12 * gib}},
        {"MemFree: 1 kB\nMemTotal: 8388608 kB\n", MemoryLimits{4 * gib, 6 * gib}},
        {"MemTotal: +2097152 kB\n", MemoryLimits{1 * gib, 1610612736}},
        {"MemTotal: 1024 kB\nMemTotal: 16777216 kB\n", MemoryLimits{512 * 1024, 768 * 1024}},
        {"MemTotal: 7 kB", MemoryLimits{3584, 5376}},
        {"MemTotal: many kB\n", std::nullopt},
        {"MemTotal:\n", std::nullopt},
        {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
        {"memtotal: 1024 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_limits(c.meminfo), c.limits) << c.meminfo;
}

TEST(InstallationSlice, IsStablePerPathAndUnderTheParentSlice) {
    const std::string one = installation_slice("/opt/morvellan/morvellan");
    EXPECT_EQ(one, installation_slice("/opt/morvellan/morvellan"));
    EXPECT_NE(one, installation_slice("/home/u/Applications/Morvellan.AppImage"));
    EXPECT_EQ(one.size(), 43u);
    EXPECT_TRUE(has_shape(one, "app-morvellan-agents-xxxxxxxxxxxxxxxx.slice")) << one;
    EXPECT_EQ(installation_slice("").size(), 43u);
    EXPECT_EQ(agents_slice(), agents_slice());
}

}  // namespace
}  // namespace morvellan_server::system::scope
