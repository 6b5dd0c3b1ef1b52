// Ending process trees with real shells, including programs that detach or ignore SIGTERM.
#include "system/host/tree.h"

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

extern char** environ;

namespace morvellan_server::system::process {
namespace {

using namespace std::chrono_literals;
using morvellan_test::alive;
using morvellan_test::read_pid_file;
using morvellan_test::test_dir;
using morvellan_test::wait_gone;

Child start_script(const std::string& script) {
    Command command;
    command.program = "sh";
    command.args = {"-c", script};
    command.stdin_stream = NullStream{};
    command.stdout_stream = NullStream{};
    auto child = spawn(command);
    MV_EXPECT_OK(child);
    return std::move(child.value());
}

class ProcessTree : public ::testing::Test {
protected:
    morvellan_test::StandInInit init;
    const std::string pid_file = (test_dir() / "descendant.pid").string();
};

TEST_F(ProcessTree, EndsAGrandchild) {
    std::optional<Child> child = start_script("sleep 1000 & echo $! > '" + pid_file + "'; wait");
    const pid_t leader = child->pid();
    const pid_t grandchild = read_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(alive(grandchild));

    host::kill_process_tree(leader, SIGTERM);
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status && status.value());
    EXPECT_EQ(status.value()->signal, SIGTERM);
    EXPECT_TRUE(wait_gone(grandchild, 5s));
    child.reset();
    EXPECT_TRUE(wait_gone(leader, 5s));
    EXPECT_TRUE(morvellan_test::zombie_children_of(::getpid()).empty());
}

TEST_F(ProcessTree, EndsADoubleForkedChildInItsOwnSession) {
    // The subshell starts setsid in the background and exits: the detached sleep has a session
    // of its own and has lost its parent.
    std::optional<Child> child = start_script("( setsid sleep 1000 & echo $! > '" + pid_file + "' ); sleep 1000");
    const pid_t leader = child->pid();
    const pid_t detached = read_pid_file(pid_file);
    ASSERT_GT(detached, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<morvellan_test::ProcInfo> info;
    while (std::chrono::steady_clock::now() < deadline) {
        info = morvellan_test::proc_info(detached);
        if (info && info->session == detached && info->ppid == leader) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(info);
    ASSERT_EQ(info->session, detached);
    // Adopted by the leader, which is a subreaper, rather than by PID 1.
    ASSERT_EQ(info->ppid, leader);

    host::kill_process_tree(leader, SIGTERM);
    EXPECT_TRUE(wait_gone(detached, 5s));
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status && status.value());
    child.reset();
    EXPECT_TRUE(wait_gone(leader, 5s));
    // The script's own sleep can die after its shell and come here as an orphan, to be reaped as
    // such; a zombie the process layer left would stay.
    const auto zombies_until = std::chrono::steady_clock::now() + 5s;
    while (!morvellan_test::zombie_children_of(::getpid()).empty() &&
           std::chrono::steady_clock::now() < zombies_until) {
        morvellan_test::StandInInit::reap_orphans();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(morvellan_test::zombie_children_of(::getpid()).empty());
}

TEST_F(ProcessTree, ATreeThatIgnoresSigtermEndsAfterTheGracePeriod) {
    std::optional<Child> child =
        start_script("trap '' TERM; sleep 1000 & echo $! > '" + pid_file + "'; while :; do sleep 1; done");
    const pid_t leader = child->pid();
    const pid_t grandchild = read_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    auto exited = std::make_shared<std::atomic<bool>>(false);

    host::kill_process_tree(leader, SIGTERM);
    std::thread grace(host::kill_tree_after_grace, exited, child->tree(), 300ms);
    auto status = child->wait_for(20s);
    ASSERT_TRUE(status.ok() && status.value());
    EXPECT_EQ(status.value()->signal, SIGKILL);
    exited->store(true);
    grace.join();
    EXPECT_TRUE(wait_gone(grandchild, 10s));
    child.reset();
    EXPECT_TRUE(wait_gone(leader, 10s));
    EXPECT_TRUE(morvellan_test::zombie_children_of(::getpid()).empty());
}

TEST_F(ProcessTree, TheGracePeriodKillerLeavesAnExitedProcessAlone) {
    std::optional<Child> child = start_script("trap '' TERM; while :; do sleep 1; done");
    auto exited = std::make_shared<std::atomic<bool>>(true);
    host::kill_tree_after_grace(exited, child->tree(), 0ms);
    EXPECT_TRUE(alive(child->pid()));
    child->kill_tree(SIGKILL);
    EXPECT_TRUE(child->wait_for(5s).value());
}

Child start_marked(const std::string& shell, const std::string& script) {
    Command command;
    command.program = shell;
    command.args = {"-c", script};
    command.set_env("MORVELLAN_TEST_MARK", morvellan_test::test_dir().string());
    command.stdin_stream = NullStream{};
    command.stdout_stream = NullStream{};
    command.stderr_stream = NullStream{};
    auto child = spawn(command);
    MV_EXPECT_OK(child);
    return std::move(child.value());
}

// Ends the leader, then after the grace what the polite stop reached, as the turn runner does.
void polite_stop_then_grace(std::optional<Child>& child) {
    auto exited = std::make_shared<std::atomic<bool>>(false);
    TreeHandle tree = child->tree();
    host::kill_process_tree(child->pid(), SIGTERM);
    std::thread grace(host::kill_tree_after_grace, exited, tree, 300ms);
    if (auto status = child->wait_for(30s); status.ok() && status.value()) exited->store(true);
    grace.join();
}

void expect_nothing_left(std::optional<Child>& child) {
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>());
    const pid_t leader = child->pid();
    child.reset();
    EXPECT_TRUE(wait_gone(leader, 10s));
    morvellan_test::StandInInit::reap_orphans();
    EXPECT_TRUE(morvellan_test::zombie_children_of(::getpid()).empty());
}

// The leader obeys SIGTERM and exits at once; what ignores it lives on until the grace is over.
TEST_F(ProcessTree, APoliteStopEndsWhatIgnoredItAfterTheGraceThoughTheLeaderObeyed) {
    const std::string ignorer = "sh -c \"trap '' TERM; echo \\$\\$ > '" + pid_file + "'; while :; do sleep 1; done\"";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"in the leader's group", ignorer + " & exec sleep 1000"},
        {"in a group of its own", "set -m; " + ignorer + " & exec sleep 1000"},
        {"in a session of its own", "setsid " + ignorer + " & exec sleep 1000"},
        {"detached into a session of its own", "( setsid " + ignorer + " & ); exec sleep 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        std::optional<Child> child = start_marked("bash", c.script);
        const pid_t ignoring = read_pid_file(pid_file);
        ASSERT_GT(ignoring, 0);
        polite_stop_then_grace(child);
        auto status = child->try_wait();
        ASSERT_TRUE(status.ok() && status.value());
        EXPECT_EQ(status.value()->signal, SIGTERM);
        expect_nothing_left(child);
    }
}

// A descendant forks programs into new sessions, directly and by double fork, as fast as it can.
TEST_F(ProcessTree, AForcedStopEndsATreeThatKeepsForkingNewSessions) {
    const std::string forker =
        "sh -c \"trap '' TERM; i=0; while [ \\$i -lt 150 ]; do "
        "( setsid sleep 1000 & ); setsid sleep 1000 & i=\\$((i+1)); "
        "[ \\$i = 5 ] && echo \\$\\$ > '" +
        pid_file + "'; done; exec sleep 1000\"";
    std::optional<Child> child = start_marked("sh", forker + " & exec sleep 1000");
    ASSERT_GT(read_pid_file(pid_file), 0);
    child->kill_tree(SIGKILL);
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status.ok() && status.value());
    EXPECT_EQ(status.value()->signal, SIGKILL);
    expect_nothing_left(child);
}

// Several descendants fork new sessions at once, so when the stop is sent one of them is likely
// inside a fork: it stops only once that fork is done, and the new child must still be found.
TEST_F(ProcessTree, AForcedStopEndsSeveralForkersAtOnce) {
    std::string script;
    for (int i = 0; i < 6; ++i) {
        script +=
            "sh -c \"i=0; while [ \\$i -lt 100 ]; do setsid sleep 1000 & ( setsid sleep 1000 & ); "
            "i=\\$((i+1)); done; exec sleep 1000\" & ";
    }
    script += "echo ready > '" + pid_file + "'; wait";
    std::optional<Child> child = start_marked("sh", script);
    ASSERT_GT(read_pid_file(pid_file), -1);
    morvellan_test::wait_marked_count(morvellan_test::test_marker(), 40, 30s);
    child->kill_tree(SIGKILL);
    ASSERT_TRUE(child->wait_for(30s).value());
    expect_nothing_left(child);
    // Whatever escaped is not left to run on.
    for (const pid_t pid : morvellan_test::marked_processes(morvellan_test::test_marker())) ::kill(pid, SIGKILL);
}

// About fifty processes in several groups and sessions, some ignoring SIGTERM, one of them forking
// new sessions for a second or so while the stop runs.
TEST_F(ProcessTree, AStormOfProcessesEndsWholly) {
    const std::string storm =
        "for i in 1 2 3 4 5 6 7 8; do sleep 1000 & done; "
        "for i in 1 2 3 4 5 6 7 8; do sh -c \"trap '' TERM; exec sleep 1000\" & done; "
        "for i in 1 2 3 4 5 6; do setsid sh -c \"trap '' TERM; sleep 1000\" & done; "
        "for i in 1 2 3 4 5 6; do ( setsid sleep 1000 & ); done; "
        "set -m; for i in 1 2 3 4 5 6; do sh -c \"trap '' TERM; sleep 1000\" & done; set +m; "
        "setsid sh -c \"trap '' TERM; i=0; while [ \\$i -lt 100 ]; do setsid sleep 1000 & i=\\$((i+1)); "
        "sleep 0.01; done; exec sleep 1000\" & "
        "echo ready > '" +
        pid_file + "'; wait";
    for (const bool polite : {true, false}) {
        SCOPED_TRACE(polite ? "polite stop and grace" : "forced stop");
        std::filesystem::remove(pid_file);
        std::optional<Child> child = start_marked("bash", storm);
        ASSERT_GT(read_pid_file(pid_file), -1);
        // Let the forker get going.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // One count for the loop and the check: the short-lived subshells come and go between counts.
        std::size_t seen = 0;
        while ((seen = morvellan_test::marked_processes(morvellan_test::test_marker()).size()) < 50 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(seen, 50u);
        if (polite) {
            polite_stop_then_grace(child);
        } else {
            child->kill_tree(SIGKILL);
        }
        ASSERT_TRUE(child->wait_for(30s).value());
        expect_nothing_left(child);
    }
}

// The grace killer holds the tree: the pid cannot go to a new child while it waits, and the child
// is reaped once it is done.
TEST_F(ProcessTree, TheGracePeriodKillerHoldsTheTreeNotItsPid) {
    std::optional<Child> child = start_script("exec sleep 1000");
    const pid_t pid = child->pid();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    host::kill_process_tree(pid, SIGTERM);
    ASSERT_TRUE(child->wait_for(10s).value());
    exited->store(true);
    std::thread grace(host::kill_tree_after_grace, exited, child->tree(), 300ms);
    child.reset();
    EXPECT_TRUE(find_tree(pid));
    EXPECT_TRUE(morvellan_test::proc_info(pid));
    grace.join();
    EXPECT_TRUE(wait_gone(pid, 10s));
    EXPECT_FALSE(find_tree(pid));
}

TEST_F(ProcessTree, TheWaitReturnsWhileAGrandchildHoldsTheOutputPipe) {
    Command command;
    command.program = "sh";
    command.args = {"-c", "sleep 1000 & echo $! > '" + pid_file + "'; echo started"};
    command.stdout_stream = PipeStream{};
    auto child = spawn(command);
    MV_ASSERT_OK(child);
    const pid_t grandchild = read_pid_file(pid_file);

    auto status = child->wait_for(5s);
    MV_ASSERT_OK(status);
    ASSERT_TRUE(status.value());
    EXPECT_TRUE(status.value()->success());
    EXPECT_TRUE(alive(grandchild));

    // Ending the tree after the exit reaches the grandchild, and the pipe reaches its end.
    child->kill_tree(SIGKILL);
    EXPECT_EQ(morvellan_test::read_to_end(child->stdout_pipe()), "started\n");
    EXPECT_TRUE(wait_gone(grandchild, 5s));
}

TEST_F(ProcessTree, APidThatIsNotAnUnreapedChildOfTheLayerIsLeftAlone) {
    // Started by hand, not through the layer.
    pid_t stranger = 0;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    ASSERT_EQ(posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv, environ), 0);
    host::kill_process_tree(stranger, SIGKILL);
    EXPECT_TRUE(alive(stranger));
    // A SIGKILL sent above has already doomed it, and the stop that follows is then dropped.
    ::kill(stranger, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, WUNTRACED), stranger);
    EXPECT_TRUE(WIFSTOPPED(status)) << status;
    if (WIFSTOPPED(status)) {
        ::kill(stranger, SIGKILL);
        ::waitpid(stranger, nullptr, 0);
    }

    // A child that exited and was let go is reaped; its pid is no longer reachable.
    pid_t gone;
    {
        Command command;
        command.program = "true";
        auto child = spawn(command);
        MV_ASSERT_OK(child);
        gone = child->pid();
        MV_ASSERT_OK(child->wait());
    }
    EXPECT_FALSE(find_tree(gone));
    EXPECT_FALSE(morvellan_test::proc_info(gone));
    host::kill_process_tree(gone, SIGKILL);
}

TEST_F(ProcessTree, AChildLetGoWhileRunningIsReapedWhenItExits) {
    pid_t pid;
    {
        Command command;
        command.program = "sleep";
        command.args = {"0.2"};
        auto child = spawn(command);
        MV_ASSERT_OK(child);
        pid = child->pid();
    }
    // Still reachable while it runs, so a later forced stop still works.
    EXPECT_TRUE(find_tree(pid));
    EXPECT_TRUE(wait_gone(pid, 3s));
    EXPECT_FALSE(find_tree(pid));
}

}  // namespace
}  // namespace morvellan_server::system::process
