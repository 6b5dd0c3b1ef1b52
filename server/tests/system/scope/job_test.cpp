#include "system/scope/job.h"

#include <csignal>

#include "support/test_dir.h"
#include "support/result_assert.h"
#include "system/helpers.h"

namespace morvellan_server::system::scope {
namespace {

using namespace std::chrono_literals;
using morvellan_test::test_dir;

process::Command sh(const std::string& script) {
    process::Command command;
    command.program = "sh";
    command.args = {"-c", script};
    return command;
}

ScopeHost scopes_off() {
    ScopeHost host;
    host.slice = installation_slice("test");
    return host;
}

TEST(SpawnInJob, WhatTheCommandLeftRunningEndsWhenTheJobIsLetGo) {
    morvellan_test::StandInInit init;
    Scopes scopes(scopes_off());
    const auto pid_file = test_dir() / "background.pid";
    auto started =
        spawn_in_job(sh("sleep 1000 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; echo done"),
                     process::NullStream{}, scopes);
    MV_ASSERT_OK(started);
    JobChild job_child = std::move(started.value());
    EXPECT_EQ(job_child.pid, job_child.child.pid());
    EXPECT_FALSE(job_child.job->unit());
    EXPECT_TRUE(job_child.child.stderr_pipe());
    EXPECT_EQ(morvellan_test::read_to_end(job_child.child.stdout_pipe()), "done\n");
    auto status = job_child.child.wait_for(5s);
    ASSERT_TRUE(status && status.value());
    EXPECT_TRUE(status.value()->success());
    const pid_t background = morvellan_test::read_pid_file(pid_file);
    EXPECT_TRUE(morvellan_test::alive(background));

    job_child.job.reset();
    EXPECT_TRUE(morvellan_test::wait_gone(background, 2s));
}

TEST(SpawnInJob, TerminateEndsTheRunningTreeOnce) {
    morvellan_test::StandInInit init;
    Scopes scopes(scopes_off());
    auto started = spawn_in_job(sh("sleep 1000 & sleep 1000"), process::NullStream{}, scopes);
    MV_ASSERT_OK(started);
    started->job->terminate();
    auto status = started->child.wait_for(2s);
    ASSERT_TRUE(status && status.value());
    EXPECT_EQ(status.value()->signal, SIGKILL) << "exit code " << status.value()->code.value_or(-1);
    started->job->terminate();
}

TEST(SpawnInJob, AStartErrorMakesNoJob) {
    Scopes scopes(scopes_off());
    process::Command command;
    command.program = "morvellan-no-such-program";
    auto started = spawn_in_job(command, process::NullStream{}, scopes);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

TEST(SpawnInJob, InAScopeTheJobStopsTheScopeWhenLetGo) {
    const auto dir = test_dir();
    morvellan_test::write_script(dir / "bin" / "systemd-run",
                                 "echo \"$*\" >> '" + (dir / "run.log").string() +
                                     "'\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
    morvellan_test::write_script(dir / "bin" / "systemctl",
                                 "echo \"$*\" >> '" + (dir / "ctl.log").string() + "'\n");
    morvellan_test::write_file(dir / "meminfo", "MemTotal: 8388608 kB\n");
    ScopeHost host;
    host.runtime_dir = "/run/user/1000";
    host.search_path = (dir / "bin").string() + ":/usr/bin:/bin";
    host.systemctl = (dir / "bin" / "systemctl").string();
    host.meminfo = dir / "meminfo";
    host.cgroup = dir / "no-cgroup";
    host.slice = installation_slice("test");
    Scopes scopes(host);

    auto started = spawn_in_job(sh("exit 0"), process::NullStream{}, scopes);
    MV_ASSERT_OK(started);
    const auto unit = started->job->unit();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->rfind("morvellan-command-", 0), 0u);
    EXPECT_TRUE(started->child.wait_for(5s).value());
    const std::string runs = morvellan_test::read_file(dir / "run.log");
    EXPECT_NE(runs.find("--unit=" + *unit +
                        " --property=OOMPolicy=stop --property=TimeoutStopSec=3s -- sh -c exit 0"),
              std::string::npos)
        << runs;

    started->job.reset();
    const std::string calls = morvellan_test::read_file(dir / "ctl.log");
    EXPECT_NE(calls.find("--user stop --no-block " + *unit + "\n"), std::string::npos) << calls;
}

}  // namespace
}  // namespace morvellan_server::system::scope
