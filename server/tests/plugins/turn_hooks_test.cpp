#include "plugins/turn_hooks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/thread.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::plugins::turn_hooks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using morvellan_test::read_file;
using morvellan_test::write_file;

// A plugins folder of the test's own, with plugins whose stop hooks run the given lines.
class PluginsTurnHooks : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = morvellan_test::test_dir() / "plugins";
        stdfs::create_directories(root_);
        work_ = morvellan_test::test_dir() / "work";
        stdfs::create_directories(work_);
        settings_.pluginsDir = root_.string();
    }
    // A plugin folder with a hooks object written as given.
    void plugin(const std::string& folder, const std::string& hooks, const std::string& name = "") {
        const std::string named = name.empty() ? "" : R"("name":")" + name + R"(",)";
        write_file(root_ / folder / "plugin.json", "{" + named + R"("hooks":)" + hooks + "}");
    }
    // A command hook of the event whose command runs a script of these lines.
    void script_plugin(const std::string& folder, const std::string& event, const std::string& body, int timeout = 60) {
        const stdfs::path script = morvellan_test::test_dir() / "scripts" / folder;
        morvellan_test::write_script(script, body);
        plugin(folder, R"({")" + event + R"(":[{"hooks":[{"command":"')" + script.string() + R"('","timeout":)" +
                           std::to_string(timeout) + "}]}]}");
    }
    TurnHookRequest request(const std::string& event, const std::string& status = "complete") {
        return {.thread = "chat-1", .cwd = work_, .agent = "codex", .status = status, .event = event};
    }
    std::vector<std::string> run(const std::string& event, const std::string& status = "complete") {
        return run_turn_hooks(settings_, request(event, status));
    }
    std::string file(const std::string& name) { return (morvellan_test::test_dir() / name).string(); }

    stdfs::path root_;
    stdfs::path work_;
    settings::Settings settings_;
};

TEST_F(PluginsTurnHooks, WhichHooksRunAndWhatTheirFailuresSay) {
    const std::string order = file("order");
    script_plugin("beta", "stop", "echo beta >> '" + order + "'\n");
    script_plugin("alpha", "Stop", "echo Alpha >> '" + order + "'\n");
    script_plugin("off", "stop", "echo off >> '" + order + "'\n");
    settings_.disabledPlugins = {"off"};
    plugin("builtin", R"({"stop":[{"hooks":[{"type":"builtin","name":"boundedWaits"},{"type":"prompt"}]}]})");
    plugin("matched", R"({"stop":[{"matcher":"*Bash*","hooks":[{"command":"echo matched >> ')" + order + R"('"}]}]})",
           "Matched");
    script_plugin("other-event", "sessionEnd", "echo sessionEnd >> '" + order + "'\n");
    script_plugin("p1-says", "stop", "echo '  said this  '\nexit 0\n");
    script_plugin("p2-boom", "stop", "printf ' boom \\n' >&2\nexit 3\n");
    script_plugin("p3-silent", "stop", "echo only out\nexit 1\n");
    script_plugin("p4-latin1", "stop", "printf 'caf\\351 \\377' >&2\nexit 5\n");
    script_plugin("p5-blank", "stop", "printf ' \\n\\t' >&2\nexit 2\n");

    morvellan_test::LogCapture log;
    EXPECT_EQ(run("stop"), (std::vector<std::string>{"P2-boom: boom", "P3-silent: exited with an error",
                                                     "P4-latin1: caf\uFFFD \uFFFD", "P5-blank: exited with an error"}));
    EXPECT_EQ(read_file(order), "Alpha\nbeta\nmatched\n");
    const std::string said = "[info] morvellan_server::plugins::turn_hooks: plugin hook stop: said this\n";
    EXPECT_NE(log.text().find(said), std::string::npos) << log.text();
    EXPECT_EQ(run("sessionEnd"), std::vector<std::string>{});
    EXPECT_EQ(read_file(order), "Alpha\nbeta\nmatched\nsessionEnd\n");
    EXPECT_EQ(run("preToolUse"), std::vector<std::string>{});
    EXPECT_EQ(run("notAnEvent"), std::vector<std::string>{});
}

TEST_F(PluginsTurnHooks, TheCommandSeesTheTurnInItsVariablesAndFolder) {
    const std::string seen = file("seen");
    script_plugin("env", "userPromptSubmit",
                  "printf '%s|%s|%s|%s|%s|%s|%s' \"$MORVELLAN_EVENT\" \"$MORVELLAN_THREAD\" \"$MORVELLAN_CWD\" "
                  "\"$MORVELLAN_AGENT\" \"${MORVELLAN_STATUS-unset}\" \"${MORVELLAN_STATUS+set}\" \"$(pwd)\" > '" +
                      seen + "'\nread line && echo read > '" + seen + ".in'\nexit 0\n");
    EXPECT_EQ(run("userPromptSubmit", ""), std::vector<std::string>{});
    EXPECT_EQ(read_file(seen), "userPromptSubmit|chat-1|" + work_.string() + "|codex||set|" + work_.string());
    EXPECT_FALSE(stdfs::exists(seen + ".in"));  // its input ends at once

    script_plugin("env", "interrupt", "printf '%s %s' \"$MORVELLAN_EVENT\" \"$MORVELLAN_STATUS\" > '" + seen + "'\n");
    EXPECT_EQ(run("interrupt", "cancelled"), std::vector<std::string>{});
    EXPECT_EQ(read_file(seen), "interrupt cancelled");
}

TEST_F(PluginsTurnHooks, AMissingWorkingFolderIsAFailedStart) {
    script_plugin("runs", "stop", "exit 0\n");
    stdfs::remove_all(work_);
    const auto failures = run("stop");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Runs: did not start: ", 0), 0u) << failures[0];
}

TEST_F(PluginsTurnHooks, OutputFarBeyondWhatIsKeptKeepsMemoryBounded) {
    script_plugin("loud", "stop",
                  "head -c 100000000 /dev/zero | tr '\\0' x\nhead -c 100000000 /dev/zero >&2\nexit 4\n");
    const std::size_t before = morvellan_test::peak_memory();
    const auto failures = run("stop");
    ASSERT_EQ(failures.size(), 1u);
    // The kept NUL bytes are no white space: the whole kept stream is the failure text.
    EXPECT_EQ(failures[0].size(), std::string("Loud: ").size() + kKeptOutputBytes);
    EXPECT_LT(morvellan_test::peak_memory(), before + (150u << 20));
}

TEST_F(PluginsTurnHooks, AChattyHookLogsTheHeadOfWhatItSaid) {
    script_plugin("chatty", "userPromptSubmit", "head -c 100000 /dev/zero | tr '\\0' x\nexit 0\n");
    morvellan_test::LogCapture log;
    EXPECT_EQ(run("userPromptSubmit"), std::vector<std::string>{});
    const std::string expected = "[info] morvellan_server::plugins::turn_hooks: plugin hook userPromptSubmit: " +
                                 std::string(kLoggedOutputBytes, 'x') + " (" +
                                 std::to_string(100000 - kLoggedOutputBytes) + " more bytes left out)\n";
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text().substr(0, 300);
    EXPECT_LT(log.text().size(), 2 * kLoggedOutputBytes);
}

// The ending: whatever the command started ends with it, at its deadline or after its exit.
using PluginsEnding = PluginsTurnHooks;

TEST_F(PluginsEnding, ATimeOutStopsTheWholeTree) {
    morvellan_test::StandInInit init;
    const std::string mark = morvellan_test::test_marker();
    const std::string pids = file("pids");
    script_plugin("slow", "stop",
                  "export " + mark + "\n(trap '' TERM; exec sleep 600) &\necho $! >> '" + pids +
                      "'\nsetsid sh -c 'exec sleep 600' &\necho $! >> '" + pids + "'\ntrap '' TERM\nwait\n",
                  1);
    EXPECT_EQ(run("stop"), std::vector<std::string>{"Slow: ran past 1s and was stopped"});
    EXPECT_EQ(morvellan_test::wait_marked_gone(mark, 30s), std::vector<pid_t>{});
}

TEST_F(PluginsEnding, AnExitEndsWhatHoldsItsOutput) {
    morvellan_test::StandInInit init;
    const std::string pid_file = file("sleeper.pid");
    script_plugin("leaves", "stop",
                  "sleep 600 &\necho $! > '" + pid_file + "'\nsetsid sleep 600 &\necho $! >> '" + pid_file +
                      "'\necho done\nexit 0\n");
    EXPECT_EQ(run("stop"), std::vector<std::string>{});
    const std::string text = read_file(pid_file);
    const pid_t first = std::atoi(text.c_str());
    const pid_t second = std::atoi(text.substr(text.find('\n') + 1).c_str());
    EXPECT_TRUE(morvellan_test::wait_gone(first, 30s));
    EXPECT_TRUE(morvellan_test::wait_gone(second, 30s));
}

// Run as a process of its own by the next test: it runs a hook and waits to be killed.
TEST(PluginsEndingStandIn, RunsAHookUntilKilled) {
    const char* dir = std::getenv("MORVELLAN_HOOK_APP_DIR");
    const char* mark = std::getenv("MORVELLAN_HOOK_APP_MARK");
    if (dir == nullptr || mark == nullptr) GTEST_SKIP() << "only run by the next test";
    const stdfs::path folder(dir);
    morvellan_test::write_script(folder / "hook", "export '" + std::string(mark) + "'" + "\nsleep 600 &\necho $$ > '" +
                                                      (folder / "ready").string() + "'\nwait\n");
    run_hook_command("'" + (folder / "hook").string() + "'", 600,
                     {.thread = "t", .cwd = folder, .agent = "claude", .status = "", .event = "stop"});
}

TEST_F(PluginsEnding, WhenTheApplicationIsKilledMidHookTheHookEnds) {
    std::error_code ec;
    const auto self = stdfs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    morvellan_test::StandInInit init;
    const stdfs::path dir = morvellan_test::test_dir() / "app";
    stdfs::create_directories(dir);
    system::process::Command command;
    command.program = self.string();
    command.args = {"--gtest_filter=PluginsEndingStandIn.RunsAHookUntilKilled"};
    command.set_env("MORVELLAN_HOOK_APP_DIR", dir.string());
    command.set_env("MORVELLAN_HOOK_APP_MARK", morvellan_test::test_marker());
    command.stdin_stream = system::process::NullStream{};
    command.stdout_stream = system::process::NullStream{};
    auto app = system::process::spawn(command);
    MV_ASSERT_OK(app);
    std::shared_ptr<void> guard(nullptr, [tree = app->tree()](void*) { tree.signal(SIGKILL); });
    ASSERT_GT(morvellan_test::read_pid_file(dir / "ready"), 0);
    ASSERT_GE(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 2, 30s), 2u);

    app->signal(SIGKILL);
    auto status = app->wait_for(30s);
    ASSERT_TRUE(status.ok() && status.value());
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 30s), std::vector<pid_t>{});
}

// Two chats' turn ends at once while the user renames a plugin folder: each run reads the folder
// on its own and shares nothing else.
using PluginsThreads = PluginsTurnHooks;

TEST_F(PluginsThreads, TwoRunsAtOnceWhileAFolderIsRenamed) {
    const std::string count = file("count");
    for (const char* folder : {"one", "two"})
        plugin(folder, R"({"stop":[{"hooks":[{"command":"echo x >> ')" + count + R"('"}]}]})");
    std::atomic<bool> stop{false};
    constexpr std::string_view kTarget = "morvellan_server::plugins::turn_hooks";
    std::thread renamer = logging::spawn_joinable("renamer", kTarget, [&] {
        bool there = true;
        while (!stop.load()) {
            std::error_code ec;
            stdfs::rename(root_ / (there ? "two" : "moved"), root_ / (there ? "moved" : "two"), ec);
            there = !there;
        }
    });
    std::vector<std::vector<std::string>> failures(2);
    {
        std::thread a = logging::spawn_joinable("run-a", kTarget, [&] {
            for (int i = 0; i < 10; ++i)
                for (auto& f : run("stop")) failures[0].push_back(f);
        });
        std::thread b = logging::spawn_joinable("run-b", kTarget, [&] {
            for (int i = 0; i < 10; ++i)
                for (auto& f : run("stop")) failures[1].push_back(f);
        });
        a.join();
        b.join();
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(failures[0], std::vector<std::string>{});
    EXPECT_EQ(failures[1], std::vector<std::string>{});
    // Plugin "one" ran in every run; "two" in those that found it under either name.
    const std::string ran = read_file(count);
    const auto lines = static_cast<std::size_t>(std::count(ran.begin(), ran.end(), '\n'));
    EXPECT_GE(lines, 20u);
    EXPECT_LE(lines, 40u);
}

}  // namespace
}  // namespace morvellan_server::plugins::turn_hooks
