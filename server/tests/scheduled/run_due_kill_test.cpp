// A tick in a child process (this test program, re-run on the child test below) is killed with
// SIGKILL at one point of a due run; then the application starts again on the same folders and
// ticks. However the kill fell, the due time gets at most one chat and its run is recorded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json/codec.h"
#include "logging/app_log.h"
#include "logging/log.h"
#include "orchestration/turn/turn_fixture.h"
#include "scheduled/run_due.h"
#include "scheduled/stored.h"
#include "support/reporting_child.h"
#include "support/sqlite3_cli.h"
#include "system/time.h"
#include "threads/ops.h"

namespace morvellan_server::scheduled {
namespace {

constexpr const char* kChildFolder = "MORVELLAN_SCHEDULED_CHILD_FOLDER";
constexpr const char* kChildPoint = "MORVELLAN_SCHEDULED_CHILD_POINT";
using morvellan_test::report;

// Tells the parent where it stands and waits for its kill.
[[noreturn]] void report_and_wait(const std::string& line) {
    report(line);
    for (;;) ::pause();
}

// The child's application runs on the parent's folder for the round, as a restarted one would.
class ScheduledRunChild : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        const char* folder = std::getenv(kChildFolder);
        if (folder == nullptr) GTEST_SKIP() << "only run by the kill test";
        const std::filesystem::path base(folder);
        const std::filesystem::path home = base / "home";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
        setenv("MORVELLAN_TEST_DIR", base.c_str(), 1);
        TurnTest::SetUp();
        set_up_ = true;
    }
    void TearDown() override {
        if (set_up_) TurnTest::TearDown();
    }

private:
    bool set_up_ = false;
};

// "commit": killed once the run is recorded, before its chat exists; "start": inside its turn's
// start, the chat made and its message on the way; "first-event": once the agent runs, before it
// said anything; "restart": starts again, ticks once and reports what there is.
TEST_F(ScheduledRunChild, TicksUntilKilled) {
    const std::string point = std::getenv(kChildPoint);
    if (point == "restart") {
        const auto started = run_due_tasks(threads::ops::scheduler_services(server()));
        report("started " + std::to_string(started.size()));
        report("chats " + std::to_string(server().store->snapshot_threads().size()));
        for (const auto& task : stored::load_tasks(*server().store))
            for (const auto& run : task.recentRuns)
                report("run " + std::string(json::text_of(run.outcome)) + (run.threadId ? " chat" : " none") + " " +
                       run.detail.value_or("-"));
        for (const auto& chat : server().store->snapshot_threads()) {
            // A chat this tick started ends its turn before the application goes.
            if (!started.empty()) {
                EXPECT_TRUE(wait_event(chat.id, "turnCompleted")) << chat.id;
            }
        }
        return;
    }
    ScheduledTask task;
    task.id = "t";
    task.name = "Nightly";
    task.prompt = "Run the tests";
    task.schedule = Hourly{1};
    MV_ASSERT_OK(stored::save_task(*server().store, task));
    const auto due = static_cast<std::int64_t>(system::time::now_ms()) - 1000;
    morvellan_test::sqlite3_ok(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "morvellan/morvellan.db",
                               "UPDATE scheduled_tasks SET next_run_at = " + std::to_string(due) + ";");
    if (point == "commit") {
        logging::set_observer([](logging::LogLevel, std::string_view, std::string_view text) {
            if (text.find("its run is recorded") != std::string_view::npos) report_and_wait("at commit");
        });
    } else if (point == "start") {
        hold_start_ = [] { report_and_wait("at start"); };
    } else {
        add_scripts({{"touch " + flag("agent-started").string(), "wait-eof", "exit 0"}});
    }
    run_due_tasks(threads::ops::scheduler_services(server()));
    ASSERT_TRUE(morvellan_test::eventually([&] { return std::filesystem::exists(flag("agent-started")); }));
    report_and_wait("at first-event");
}

class ScheduledRunKill : public ::testing::Test {
protected:
    static morvellan_test::ReportingChild spawn(const std::string& point, const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder / "home");
        return morvellan_test::start_reporting_child("ScheduledRunChild.TicksUntilKilled",
                                                     {{kChildFolder, folder.string()}, {kChildPoint, point}},
                                                     folder / "child-tmp");
    }

    // Whole report lines until one holds `until` (empty: until the pipe ends); a generous bound
    // only guards against a hang.
    static std::string read_reports(int fd, const std::string& until) {
        std::string buffer;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (until.empty() || buffer.find(until) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return buffer;
    }

    static int wait_child(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return status;
    }
};

TEST_F(ScheduledRunKill, AKilledRunIsRecordedOnceAndItsTimeNeverStartsTwice) {
    const std::string ended = "The application ended before this run started";
    const std::map<std::string, std::string> expected = {
        {"commit", "started 0\nchats 0\nrun failed none " + ended + "\n"},
        {"start", "started 0\nchats 1\nrun failed chat " + ended + "\n"},
        {"first-event", "started 0\nchats 1\nrun started chat -\n"},
    };
    for (const auto& [point, after] : expected) {
        SCOPED_TRACE(point);
        const std::filesystem::path folder = morvellan_test::test_dir() / point;
        morvellan_test::ReportingChild child = spawn(point, folder);
        ASSERT_GT(child.pid, 0);
        const std::string seen = read_reports(child.reports, "at " + point);
        kill(child.pid, SIGKILL);
        const int status = wait_child(child.pid);
        ::close(child.reports);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        if (seen != "at " + point + "\n") {
            ADD_FAILURE() << "the child did not reach the point: " << seen;
            continue;
        }

        morvellan_test::ReportingChild again = spawn("restart", folder);
        ASSERT_GT(again.pid, 0);
        const std::string restarted = read_reports(again.reports, "");
        const int again_status = wait_child(again.pid);
        ::close(again.reports);
        EXPECT_TRUE(WIFEXITED(again_status) && WEXITSTATUS(again_status) == 0) << again_status;
        EXPECT_EQ(restarted, after);
        // The agent the kill orphaned has ended with its input.
        EXPECT_EQ(morvellan_test::wait_marked_gone("MORVELLAN_TEST_MARK=" + folder.string(), std::chrono::seconds(20)),
                  std::vector<pid_t>{});
    }
}

}  // namespace
}  // namespace morvellan_server::scheduled
