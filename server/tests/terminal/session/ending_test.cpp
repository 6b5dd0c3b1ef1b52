#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "terminal/session/session.h"

namespace morvellan_server::terminal::session {
namespace {

using morvellan_test::test_dir;
using namespace std::chrono_literals;

launch::LaunchPlan bash_plan() {
    const auto home = test_dir() / "home";
    std::filesystem::create_directories(home);
    morvellan_test::write_file(home / ".bashrc", "PS1='READY> '\n");
    launch::LaunchPlan plan;
    plan.program = "/bin/bash";
    plan.args = {"--rcfile", (home / ".bashrc").string(), "-i"};
    plan.cwd = home;
    plan.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"LANG", "C.UTF-8"}};
    return plan;
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        morvellan_test::StandInInit::reap_orphans();
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Every process whose command line holds the text, zombies included.
std::vector<pid_t> processes_with(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        // Read as a stream's buffer: a process that ends during the read gives a short text, where an
        // iterator over the buffer throws.
        std::string cmdline = morvellan_test::read_file(entry.path() / "cmdline");
        for (char& c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

struct Counted {
    std::shared_ptr<std::atomic<int>> polite = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> forced = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> works = std::make_shared<std::atomic<bool>>(true);
    Options options(Timing timing = {}) const {
        Options o;
        o.timing = timing;
        o.kill = [polite = polite, forced = forced, works = works](TerminalSession& s, bool force) {
            ++*(force ? forced : polite);
            if (works->load()) kill_tree(s, force);
        };
        return o;
    }
};

// Failed endings retried within a few tenths of a second.
Timing quick_retries() {
    Timing timing;
    timing.end_wait = 100ms;
    timing.retry = 50ms;
    timing.monitor_period = 20ms;
    return timing;
}

// A started bash whose output is watched for texts.
struct Bash {
    Bash(Terminals& terminals) : terminals(terminals) {
        auto started = start_session(terminals, bash_plan(), 80, 24, "main", [this](const TerminalFrame& frame) {
            std::lock_guard lock(mutex);
            if (auto* out = std::get_if<OutputFrame>(&frame)) text += out->data;
            changed.notify_all();
            return true;
        });
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        id = started.value().info.id;
        attachment = started.value().attachment;
        pid = find_session(terminals, id).value()->pid.value_or(-1);
        EXPECT_TRUE(wait_text("READY> "));
    }
    bool wait_text(const std::string& wanted, std::size_t from = 0) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return text.find(wanted, from) != std::string::npos; });
    }
    void run(const std::string& line, const std::string& marker) {
        std::size_t from;
        {
            std::lock_guard lock(mutex);
            from = text.size();
        }
        MV_ASSERT_OK(write_input(terminals, id, attachment, line + "\r"));
        ASSERT_TRUE(wait_text(marker, from));
    }
    Terminals& terminals;
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    std::uint32_t id = 0;
    std::uint32_t attachment = 0;
    pid_t pid = -1;
};

TEST(Ending, AnIdNeverIssuedIsNoError) {
    Terminals terminals;
    MV_EXPECT_OK(close_session(terminals, 77));
    EXPECT_FALSE(terminals.monitor_started.load());
}

TEST(Ending, AnExitedShellIsRemovedUnsignalled) {
    morvellan_test::StandInInit init;
    morvellan_test::LogCapture log;
    Counted counted;
    Terminals terminals(counted.options());
    Bash bash(terminals);
    bash.run("exit 4", "exit");
    ASSERT_TRUE(eventually([&] { return find_session(terminals, bash.id).value()->exited.load(); }));
    MV_EXPECT_OK(close_session(terminals, bash.id));
    EXPECT_EQ(counted.polite->load() + counted.forced->load(), 0);
    EXPECT_TRUE(list_sessions(terminals).empty());
    EXPECT_NE(log.text().find("terminal 1: closed"), std::string::npos) << log.text();
    EXPECT_TRUE(eventually([&] { return !morvellan_test::proc_info(bash.pid); })) << "the shell is not reaped";
}

TEST(Ending, BackgroundJobsOfEveryKindEndWithTheSession) {
    morvellan_test::StandInInit init;
    Counted counted;
    Terminals terminals(counted.options());
    Bash bash(terminals);
    bash.run("sleep 1001 & nohup sleep 1002 >/dev/null 2>&1 & setsid sleep 1003 & echo J$((1+1))B", "J2B");
    ASSERT_TRUE(eventually([] {
        return !processes_with("sleep 1001").empty() && !processes_with("sleep 1002").empty() &&
               !processes_with("sleep 1003").empty();
    }));
    MV_EXPECT_OK(close_session(terminals, bash.id));
    EXPECT_EQ(counted.polite->load(), 1);
    for (const char* job : {"sleep 1001", "sleep 1002", "sleep 1003"}) {
        EXPECT_TRUE(eventually([&] { return processes_with(job).empty(); })) << job << " lives";
    }
    EXPECT_TRUE(eventually([&] { return !morvellan_test::proc_info(bash.pid); }));
}

TEST(Ending, AShellThatIgnoresTheHangupIsForced) {
    morvellan_test::StandInInit init;
    Counted counted;
    Terminals terminals(counted.options());
    Bash bash(terminals);
    bash.run("trap '' HUP; echo T$((1+1))P", "T2P");
    MV_EXPECT_OK(close_session(terminals, bash.id));
    EXPECT_EQ(counted.polite->load(), 1);
    EXPECT_EQ(counted.forced->load(), 1);
    EXPECT_TRUE(eventually([&] { return !morvellan_test::proc_info(bash.pid); }));
}

TEST(Ending, AShellThatSurvivesIsHiddenAndRetriedByTheMonitor) {
    morvellan_test::StandInInit init;
    morvellan_test::LogCapture log;
    Counted counted;
    Terminals terminals(counted.options(quick_retries()));
    Bash bash(terminals);
    counted.works->store(false);
    const Status closed = close_session(terminals, bash.id);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Could not end the terminal's shell " + std::to_string(bash.pid));
    EXPECT_NE(log.text().find("terminal 1: Could not end the terminal's shell " + std::to_string(bash.pid)),
              std::string::npos);
    EXPECT_TRUE(list_sessions(terminals).empty());
    EXPECT_EQ(attach(terminals, bash.id, "w", [](const TerminalFrame&) { return true; }).error(),
              "The terminal has closed");
    EXPECT_EQ(write_input(terminals, bash.id, bash.attachment, "x").error(), "The terminal has closed");
    // The monitor keeps trying; once the kill works it ends the shell.
    ASSERT_TRUE(eventually([&] { return counted.polite->load() >= 3; }));
    counted.works->store(true);
    EXPECT_TRUE(eventually([&] { return all_sessions(terminals).empty(); }));
    EXPECT_TRUE(eventually([&] { return !morvellan_test::proc_info(bash.pid); }));
}

TEST(Ending, TheMonitorRetriesOnANamedThread) {
    morvellan_test::StandInInit init;
    Counted counted;
    Options options = counted.options(quick_retries());
    struct Names {
        std::mutex mutex;
        std::vector<std::string> of_kills;  // the thread each kill ran on
    };
    auto names = std::make_shared<Names>();
    options.kill = [names, kill = options.kill](TerminalSession& s, bool force) {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(names->mutex);
            names->of_kills.emplace_back(name);
        }
        kill(s, force);
    };
    Terminals terminals(options);
    Bash bash(terminals);
    counted.works->store(false);
    ASSERT_FALSE(close_session(terminals, bash.id));
    // The close's own two kills, then the monitor's ending.
    ASSERT_TRUE(eventually([&] { return counted.polite->load() >= 2; }));
    counted.works->store(true);
    EXPECT_TRUE(eventually([&] { return all_sessions(terminals).empty(); }));
    std::lock_guard lock(names->mutex);
    ASSERT_GE(names->of_kills.size(), 3u);
    for (std::size_t i = 2; i < names->of_kills.size(); ++i) EXPECT_EQ(names->of_kills[i], "terminal-end") << i;
}

TEST(Ending, TwoClosesAtOnceKillOnce) {
    morvellan_test::StandInInit init;
    Counted counted;
    Terminals terminals(counted.options());
    Bash bash(terminals);
    Status first, second;
    std::thread a([&] { first = close_session(terminals, bash.id); });
    std::thread b([&] { second = close_session(terminals, bash.id); });
    a.join();
    b.join();
    MV_EXPECT_OK(first);
    MV_EXPECT_OK(second);
    EXPECT_EQ(counted.polite->load(), 1);
    EXPECT_EQ(counted.forced->load(), 0);
    EXPECT_TRUE(eventually([&] { return !morvellan_test::proc_info(bash.pid); }));
}

TEST(Ending, CloseAllEndsEveryTreeAndKeepsTheSessions) {
    morvellan_test::StandInInit init;
    Terminals terminals;
    Bash one(terminals);
    Bash two(terminals);
    two.run("nohup sleep 1004 >/dev/null 2>&1 & exit", "exit");
    ASSERT_TRUE(eventually([&] { return find_session(terminals, two.id).value()->exited.load(); }));
    close_all(terminals);
    EXPECT_TRUE(eventually([&] { return find_session(terminals, one.id).value()->exited.load(); }));
    EXPECT_TRUE(eventually([] { return processes_with("sleep 1004").empty(); }));
    EXPECT_EQ(all_sessions(terminals).size(), 2u);
    MV_EXPECT_OK(close_session(terminals, one.id));
    MV_EXPECT_OK(close_session(terminals, two.id));
    EXPECT_TRUE(eventually([&] { return !morvellan_test::proc_info(one.pid) && !morvellan_test::proc_info(two.pid); }));
}

}  // namespace
}  // namespace morvellan_server::terminal::session
