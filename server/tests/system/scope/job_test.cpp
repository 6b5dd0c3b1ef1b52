#include "system/scope/job.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/result_assert.h"
#include "support/test_dir.h"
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
    auto started = spawn_in_job(sh("sleep 1000 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; echo done"),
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
    morvellan_test::write_script(dir / "bin" / "systemctl", "echo \"$*\" >> '" + (dir / "ctl.log").string() + "'\n");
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
    EXPECT_NE(runs.find("--unit=" + *unit + " --property=OOMPolicy=stop --property=TimeoutStopSec=3s -- sh -c exit 0"),
              std::string::npos)
        << runs;

    started->job.reset();
    const std::string calls = morvellan_test::read_file(dir / "ctl.log");
    EXPECT_NE(calls.find("--user stop --no-block " + *unit + "\n"), std::string::npos) << calls;
}

// The two roads a job can take here: a cgroup (where this machine lets us make one) with the
// supervisor, and the supervisor alone.
struct Road {
    const char* name;
    bool cgroup;
};
constexpr Road kRoads[] = {{"cgroup", true}, {"supervisor", false}};

std::optional<JobHost> host_for(const Road& road) {
    if (!road.cgroup) return JobHost{};
    if (!job_host().cgroup_parent) return std::nullopt;
    return job_host();
}

// Programs that left the job's tree: one in a session of its own, one detached by a double fork
// into another session, one in a group of its own. Each writes its pid into a file in $OUT.
constexpr const char* kLeavers =
    "setsid sh -c 'echo $$ > \"$OUT/a\"; exec sleep 1000' >/dev/null 2>&1 & "
    "( setsid sh -c 'echo $$ > \"$OUT/b\"; exec sleep 1000' >/dev/null 2>&1 & ); "
    "bash -c 'set -m; sh -c \"echo \\$\\$ > \\\"\\$OUT/c\\\"; exec sleep 1000\" >/dev/null 2>&1 &'; ";

process::Command marked(const std::string& script, const std::filesystem::path& out,
                        const std::string& mark = test_dir().string()) {
    process::Command command = sh(script);
    command.set_env("MORVELLAN_TEST_MARK", mark);
    command.set_env("OUT", out.string());
    return command;
}

void wait_started(const std::filesystem::path& dir) {
    for (const char* name : {"a", "b", "c"}) ASSERT_GT(morvellan_test::read_pid_file(dir / name), 0) << name;
}

TEST(SpawnInJob, ProgramsThatLeftTheTreeEndWithTheJob) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const auto host = host_for(road);
        if (!host) {
            std::cout << "no cgroup of ours can be made on this machine: the cgroup road is not tried\n";
            continue;
        }
        morvellan_test::StandInInit init;
        Scopes scopes(scopes_off());
        const auto dir = test_dir() / road.name;
        std::filesystem::create_directories(dir);
        auto started =
            spawn_in_job(marked(std::string(kLeavers) + "echo done", dir), process::NullStream{}, scopes, *host);
        MV_ASSERT_OK(started);
        EXPECT_EQ(started->job->cgroup().has_value(), road.cgroup);
        EXPECT_EQ(morvellan_test::read_to_end(started->child.stdout_pipe()), "done\n");
        auto status = started->child.wait_for(10s);
        ASSERT_TRUE(status.ok() && status.value());
        EXPECT_TRUE(status.value()->success());
        wait_started(dir);
        ASSERT_EQ(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 3, 10s), 3u);

        const auto cgroup = started->job->cgroup();
        started.value().job.reset();
        EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
        if (cgroup) {
            EXPECT_FALSE(std::filesystem::exists(*cgroup));
        }
    }
}

// Polled: the kernel gives no signal when the last process of a job is gone.
bool settles_empty(const Job& job) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (job.has_processes()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        morvellan_test::StandInInit::reap_orphans();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(SpawnInJob, AJobKnowsWhetherAProcessOfItStillLives) {
    struct Case {
        const char* name;
        std::string script;
        bool left_behind;  // after the command's exit
    };
    const Case cases[] = {
        {"a tree that forked and waited",
         "for i in 1 2 3 4 5 6 7 8; do sh -c 'sh -c true & wait' & done; wait; echo done", false},
        {"children in sessions and groups of their own", std::string(kLeavers) + "echo done", true},
    };
    for (const Road& road : kRoads) {
        const auto host = host_for(road);
        if (!host) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            morvellan_test::StandInInit init;
            Scopes scopes(scopes_off());
            const auto dir = test_dir() / road.name / (c.left_behind ? "left" : "none");
            std::filesystem::create_directories(dir);
            // The command waits for its input to end, so it still runs when the job is asked.
            auto started = spawn_in_job(marked("read go; " + c.script, dir), process::PipeStream{}, scopes, *host);
            MV_ASSERT_OK(started);
            EXPECT_TRUE(started->job->has_processes());
            started->child.stdin_pipe().reset();
            EXPECT_EQ(morvellan_test::read_to_end(started->child.stdout_pipe()), "done\n");
            auto status = started->child.wait_for(10s);
            ASSERT_TRUE(status.ok() && status.value());
            if (c.left_behind) {
                wait_started(dir);
                EXPECT_TRUE(started->job->has_processes());
                started->job->terminate();
            }
            EXPECT_TRUE(settles_empty(*started->job));
            EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
        }
    }
}

TEST(SpawnInJob, TheRunningCommandIsAProcessOfTheJobUntilItIsEnded) {
    for (const Road& road : kRoads) {
        const auto host = host_for(road);
        if (!host) continue;
        SCOPED_TRACE(road.name);
        morvellan_test::StandInInit init;
        Scopes scopes(scopes_off());
        auto started = spawn_in_job(sh("exec sleep 1000"), process::NullStream{}, scopes, *host);
        MV_ASSERT_OK(started);
        EXPECT_TRUE(started->job->has_processes());
        started->job->terminate();
        EXPECT_TRUE(settles_empty(*started->job));
    }
}

TEST(SpawnInJob, TheCommandGetsTheSignalsAPlainChildGets) {
    Scopes scopes(scopes_off());
    const std::string show = "grep -E '^Sig(Ign|Blk)' /proc/self/status";
    process::Command plain = sh(show);
    plain.stdout_stream = process::PipeStream{};
    auto child = process::spawn(plain);
    MV_ASSERT_OK(child);
    const std::string expected = morvellan_test::read_to_end(child->stdout_pipe());
    ASSERT_NE(expected, "");
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const auto host = host_for(road);
        if (!host) continue;
        auto started = spawn_in_job(sh(show), process::NullStream{}, scopes, *host);
        MV_ASSERT_OK(started);
        EXPECT_EQ(morvellan_test::read_to_end(started->child.stdout_pipe()), expected);
    }
}

TEST(SpawnInJob, TheCommandDiesWithItsSupervisor) {
    morvellan_test::StandInInit init;
    Scopes scopes(scopes_off());
    auto started = spawn_in_job(sh("exec sleep 1000"), process::NullStream{}, scopes, JobHost{});
    MV_ASSERT_OK(started);
    const auto command = morvellan_test::proc_info(started->pid);
    ASSERT_TRUE(command);
    // The supervisor is our unreaped child, so its pid is certainly it.
    ASSERT_EQ(::kill(command->ppid, SIGKILL), 0);
    auto status = started->child.wait_for(20s);
    ASSERT_TRUE(status.ok() && status.value());
    EXPECT_EQ(status.value()->signal, SIGKILL);
    const pid_t pid = started->pid;
    started.value().job.reset();
    { process::Child gone = std::move(started.value().child); }
    EXPECT_TRUE(morvellan_test::wait_gone(pid, 20s));
}

// Run as a process of its own by the next test: it plays the application, starts a job and waits
// to be killed.
TEST(JobApplicationStandIn, StartsAJobAndWaits) {
    const char* dir = std::getenv("MORVELLAN_JOB_APP_DIR");
    const char* road = std::getenv("MORVELLAN_JOB_APP_ROAD");
    const char* mark = std::getenv("MORVELLAN_JOB_APP_MARK");
    if (dir == nullptr || road == nullptr || mark == nullptr) GTEST_SKIP() << "only run by the next test";
    Scopes scopes(scopes_off());
    const JobHost host = std::string(road) == "cgroup" ? job_host() : JobHost{};
    auto started =
        spawn_in_job(marked(std::string(kLeavers) + "exec sleep 1000", dir, mark), process::NullStream{}, scopes, host);
    MV_ASSERT_OK(started);
    morvellan_test::write_file(std::filesystem::path(dir) / "ready", "\n");
    for (;;) ::pause();
}

TEST(SpawnInJob, WhenTheApplicationIsKilledTheJobEnds) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        if (!host_for(road)) {
            std::cout << "no cgroup of ours can be made on this machine: the cgroup road is not tried\n";
            continue;
        }
        morvellan_test::StandInInit init;
        const auto dir = test_dir() / road.name;
        std::filesystem::create_directories(dir);
        process::Command command;
        command.program = self.string();
        command.args = {"--gtest_filter=JobApplicationStandIn.StartsAJobAndWaits"};
        command.set_env("MORVELLAN_JOB_APP_DIR", dir.string());
        command.set_env("MORVELLAN_JOB_APP_ROAD", road.name);
        command.set_env("MORVELLAN_JOB_APP_MARK", test_dir().string());
        command.stdin_stream = process::NullStream{};
        command.stdout_stream = process::NullStream{};
        auto app = process::spawn(command);
        MV_ASSERT_OK(app);
        // Ends the stand-in however this test ends.
        std::shared_ptr<void> guard(nullptr, [tree = app->tree()](void*) { tree.signal(SIGKILL); });
        wait_started(dir);
        ASSERT_GT(morvellan_test::read_pid_file(dir / "ready"), -1);
        // The command and the three that left its tree.
        ASSERT_GE(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 4, 10s), 4u);

        app->signal(SIGKILL);
        auto status = app->wait_for(20s);
        ASSERT_TRUE(status.ok() && status.value());
        EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
    }
}

}  // namespace
}  // namespace morvellan_server::system::scope
