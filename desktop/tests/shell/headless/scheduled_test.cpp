// Scheduled tasks through the headless shell with the turn tests' scripted agent as the Claude
// kind: the commands as the interface calls them, and a due task started by the shell's own
// "scheduled-tasks" thread, whose first tick runs as the shell starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell built with the test agent layer"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

fs::path database() { return fs::path(std::getenv("HOME")) / ".local/share/morvellan/morvellan.db"; }

Json task(const std::string& id, const std::string& time, bool enabled) {
    return {{"id", id},
            {"name", "Nightly"},
            {"prompt", "Run the checks"},
            {"schedule", {{"type", "daily"}, {"time", time}}},
            {"projectId", nullptr},
            {"agent", "claude"},
            {"accessMode", "auto"},
            {"enabled", enabled},
            {"createdAt", 100}};
}

class ScheduledTaskHeadless : public ::testing::Test {
protected:
    HeadlessClient& start() {
        shell_.reset();
        shell_.emplace(MORVELLAN_TEST_HEADLESS_AGENT, std::vector<morvellan_server::system::process::EnvChange>{});
        return *shell_;
    }
    void quit() {
        shell_->send("quit");
        ASSERT_TRUE(shell_->wait_exit());
        EXPECT_EQ(shell_->exit_status()->code, 0);
        shell_.reset();
    }
    std::optional<HeadlessClient> shell_;
};

TEST_F(ScheduledTaskHeadless, CommandsAndATickOfTheShellsOwnThread) {
    HeadlessClient& shell = start();
    EXPECT_EQ(shell.ok("list_scheduled_tasks"), Json::array());
    const Json bad = shell.call("save_scheduled_task", {{"task", task("", "25:00", true)}});
    EXPECT_EQ(bad.value("error", ""), "The schedule needs a time of day, as HH:MM") << bad.dump();
    const Json off = shell.ok("save_scheduled_task", {{"task", task("", "03:00", false)}});
    EXPECT_TRUE(off["nextRunAt"].is_null()) << off.dump();
    const std::string off_id = off.value("id", "");
    EXPECT_EQ(off_id.size(), 36u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(shell.ok("remove_scheduled_task", {{"id", off_id}}), nullptr);

    Json hourly = task("", "", true);
    hourly["schedule"] = {{"type", "hourly"}, {"intervalHours", 1}};
    const Json saved = shell.ok("save_scheduled_task", {{"task", hourly}});
    const std::string id = saved.value("id", "");
    ASSERT_EQ(id.size(), 36u) << saved.dump();
    ASSERT_TRUE(saved["nextRunAt"].is_number_integer());
    quit();

    // A minute into the past; the next shell's first tick finds it due.
    morvellan_test::sqlite3_ok(database(), "UPDATE scheduled_tasks SET next_run_at = next_run_at - 3660000;");
    HeadlessClient& again = start();
    const auto created = again.wait_line([](const Json& line) {
        return line.is_object() && line.value("event", "") == "agent-event" &&
               line["payload"]["event"].value("type", "") == "threadCreated";
    });
    ASSERT_TRUE(created);
    const std::string chat = (*created)["payload"].value("threadId", "");
    const auto titled = again.wait_line([&](const Json& line) {
        return line.is_object() && line.value("event", "") == "agent-event" &&
               line["payload"].value("threadId", "") == chat &&
               line["payload"]["event"].value("type", "") == "titleUpdated" &&
               line["payload"]["event"].value("title", "") == "Nightly";
    });
    ASSERT_TRUE(titled);
    // The run is recorded after the chat is titled, and no event tells of it: list until it shows.
    Json listed = again.ok("list_scheduled_tasks");
    for (const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         listed.size() == 1 && listed[0]["recentRuns"].empty() && std::chrono::steady_clock::now() < guard;
         listed = again.ok("list_scheduled_tasks"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    ASSERT_EQ(listed[0]["recentRuns"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["recentRuns"][0]["outcome"], "started");
    EXPECT_EQ(listed[0]["recentRuns"][0]["threadId"], chat);
    quit();
}

// Run now, as the schedules screen does: the chat answers, its first message is the prompt on the
// event stream, and the run is listed with the chat's id.
using ScheduleCommandsHeadless = ScheduledTaskHeadless;

TEST_F(ScheduleCommandsHeadless, ADisabledTaskRunsNowAndTwoRunsAtOnceGiveTwoChats) {
    HeadlessClient& shell = start();
    const std::string id = shell.ok("save_scheduled_task", {{"task", task("", "03:00", false)}}).value("id", "");
    ASSERT_EQ(id.size(), 36u);
    const Json gone = shell.call("run_scheduled_task", {{"id", "no-such-task"}});
    EXPECT_EQ(gone.value("error", ""), "The scheduled task no longer exists") << gone.dump();

    const Json chat = shell.ok("run_scheduled_task", {{"id", id}});
    const std::string chat_id = chat.value("id", "");
    ASSERT_FALSE(chat_id.empty()) << chat.dump();
    EXPECT_EQ(chat.value("title", ""), "Nightly");
    ASSERT_GE(chat["messages"].size(), 1u) << chat.dump();
    EXPECT_EQ(chat["messages"][0].value("text", ""), "Run the checks");
    const auto first = shell.wait_line([&](const Json& line) {
        if (!line.is_object() || line.value("event", "") != "agent-event") return false;
        const Json& payload = line["payload"];
        if (payload.value("threadId", "") != chat_id) return false;
        const Json& event = payload["event"];
        const std::string type = event.value("type", "");
        if (type == "threadCreated") return event["thread"]["messages"].size() >= 1;
        return type == "messageStarted";
    });
    ASSERT_TRUE(first);
    const Json& event = (*first)["payload"]["event"];
    const Json message = event.value("type", "") == "threadCreated" ? event["thread"]["messages"][0] : event["message"];
    EXPECT_EQ(message.value("text", ""), "Run the checks") << first->dump();

    Json listed = shell.ok("list_scheduled_tasks");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0]["enabled"].get<bool>());
    EXPECT_TRUE(listed[0]["nextRunAt"].is_number_integer()) << listed.dump();
    EXPECT_TRUE(listed[0]["lastRunAt"].is_number_integer()) << listed.dump();
    ASSERT_EQ(listed[0]["recentRuns"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["recentRuns"][0]["outcome"], "started");
    EXPECT_EQ(listed[0]["recentRuns"][0]["threadId"], chat_id);

    // Two calls before either answers: each is a run of its own.
    shell.send(Json{{"id", "r1"}, {"cmd", "run_scheduled_task"}, {"args", {{"id", id}}}}.dump());
    shell.send(Json{{"id", "r2"}, {"cmd", "run_scheduled_task"}, {"args", {{"id", id}}}}.dump());
    const Json one = shell.answer("r1");
    const Json two = shell.answer("r2");
    ASSERT_TRUE(one.contains("ok") && two.contains("ok")) << one.dump() << two.dump();
    const std::string a = one["ok"].value("id", ""), b = two["ok"].value("id", "");
    EXPECT_NE(a, b);
    listed = shell.ok("list_scheduled_tasks");
    ASSERT_EQ(listed[0]["recentRuns"].size(), 3u) << listed.dump();
    std::vector<std::string> chats;
    for (const Json& run : listed[0]["recentRuns"]) {
        EXPECT_EQ(run["outcome"], "started");
        chats.push_back(run.value("threadId", ""));
    }
    std::sort(chats.begin(), chats.end());
    std::vector<std::string> expected{chat_id, a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chats, expected);
    EXPECT_EQ(shell.ok("list_threads").size(), 3u);
    quit();
}

}  // namespace
}  // namespace morvellan::shell::headless
