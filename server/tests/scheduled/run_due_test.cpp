#include "scheduled/run_due.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/turn/turn_fixture.h"
#include "scheduled/stored.h"
#include "support/count.h"
#include "support/log_capture.h"
#include "support/sqlite3_cli.h"
#include "system/time.h"
#include "threads/ops.h"

namespace morvellan_server::scheduled {
namespace {

namespace chr = std::chrono;
constexpr std::int64_t kDay = 86'400'000;

class ScheduledTaskScheduler : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        now_ = static_cast<std::int64_t>(system::time::now_ms());
    }

    static std::filesystem::path db() {
        return std::filesystem::path(std::getenv("HOME")) / ".local/share/morvellan/morvellan.db";
    }
    std::string sql(const std::string& script) { return morvellan_test::sqlite3_ok(db(), script); }

    // Saved through the store, then its next run set by the sqlite3 program (none for NULL).
    void add_task(const std::string& id, std::optional<std::int64_t> next, std::optional<std::string> project = {},
                  bool enabled = true) {
        ScheduledTask task;
        task.id = id;
        task.name = "Task " + id;
        task.prompt = "Do " + id;
        task.schedule = Hourly{1};
        task.projectId = std::move(project);
        task.enabled = enabled;
        task.createdAt = ++created_;
        MV_ASSERT_OK(stored::save_task(*server().store, task));
        sql("UPDATE scheduled_tasks SET next_run_at = " + (next ? std::to_string(*next) : std::string("NULL")) +
            " WHERE id = '" + id + "';");
    }
    void add_project(const std::string& id, const std::filesystem::path& folder) {
        MV_ASSERT_OK(server().store->update_settings([&](settings::Settings& s) {
            s.projects.push_back({id, "Project " + id, folder.string()});
        }));
    }

    Clock clock() const {
        const auto at = chr::system_clock::time_point(chr::milliseconds(now_));
        return Clock{[at] { return at; }, "UTC"};
    }
    std::vector<std::string> tick() { return run_due_tasks(threads::ops::scheduler_services(server()), clock()); }
    Result<types::Thread> run_now(std::string_view id) {
        return run_scheduled_task(threads::ops::scheduler_services(server()), id);
    }

    ScheduledTask listed(const std::string& id) {
        for (auto& task : stored::load_tasks(*server().store))
            if (task.id == id) return task;
        ADD_FAILURE() << "no task " << id;
        return {};
    }
    std::string runs(const std::string& id) {
        std::string text;
        for (const auto& run : listed(id).recentRuns) {
            text += std::string(json::text_of(run.outcome)) + "@" + std::to_string(run.at - now_) +
                    (run.threadId ? " chat" : "") + (run.detail ? " " + *run.detail : "") + ";";
        }
        return text;
    }
    // Waits for the chat's turn to end, so that the next one starts from a settled agent.
    void wait_turn(const std::string& chat_id) { ASSERT_TRUE(wait_event(chat_id, "turnCompleted")) << chat_id; }

    std::int64_t now_ = 0;
    std::int64_t created_ = 0;
};

TEST_F(ScheduledTaskScheduler, DueLateDisabledAndUnset) {
    add_task("on-time", now_);
    add_task("day-late", now_ - kDay);
    add_task("too-late", now_ - kDay - 1);
    add_task("disabled", std::nullopt, std::nullopt, false);
    sql("UPDATE scheduled_tasks SET next_run_at = " + std::to_string(now_ - 1) + " WHERE id = 'disabled';");
    add_task("unset", std::nullopt);
    add_task("future", now_ + 1);
    // A next run far in the past must not overflow the lateness sum.
    add_task("ancient", std::numeric_limits<std::int64_t>::min());

    morvellan_test::LogCapture log;
    EXPECT_EQ(tick(), (std::vector<std::string>{"Task on-time", "Task day-late"}));

    for (const char* id : {"on-time", "day-late"}) {
        const ScheduledTask task = listed(id);
        EXPECT_EQ(task.lastRunAt, now_) << id;
        EXPECT_EQ(task.nextRunAt, now_ + 3'600'000) << id;
        ASSERT_EQ(task.recentRuns.size(), 1u) << id;
        EXPECT_EQ(runs(id), "started@0 chat;");
        const std::string chat_id = task.recentRuns[0].threadId.value_or("");
        EXPECT_EQ(stored(chat_id).title, task.name);
        const auto chat = stored(chat_id);
        ASSERT_GE(chat.messages.size(), 1u);
        EXPECT_EQ(chat.messages.front().text, task.prompt);
        const auto kinds = shown(chat_id);
        ASSERT_GE(kinds.size(), 2u);
        EXPECT_EQ(kinds.front(), "threadCreated");
        // The first message's own title job may name the chat too; the task's name is what stays.
        bool named = false;
        for (const auto& e : events_of<events::TitleUpdated>(chat_id)) named = named || e.title == task.name;
        EXPECT_TRUE(named) << chat_id;
        wait_turn(chat_id);
    }
    EXPECT_EQ(runs("too-late"), "skipped@-86400001 Its time went by more than a day ago;");
    EXPECT_EQ(listed("too-late").nextRunAt, now_ + 3'600'000);
    EXPECT_EQ(listed("too-late").lastRunAt, std::nullopt);
    EXPECT_NE(log.text().find("[info] morvellan_server::scheduled: scheduled task Task too-late missed its time; "
                              "skipped"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(listed("ancient").recentRuns.size(), 1u);
    for (const char* id : {"disabled", "unset", "future"}) EXPECT_EQ(runs(id), "") << id;
    // Nothing is due twice: the next tick at the same moment starts nothing.
    EXPECT_EQ(tick(), std::vector<std::string>{});
}

TEST_F(ScheduledTaskScheduler, AFailingSendLeavesNoChatAndAFailedRun) {
    const auto gone = morvellan_test::test_dir() / "gone";
    add_project("pg", gone);
    add_task("t", now_, "pg");
    std::string created;
    on_event_ = [&](const morvellan_test::out::AgentEventPayload& payload) {
        if (created.empty() && std::holds_alternative<events::ThreadCreated>(payload.event)) created = payload.threadId;
    };
    morvellan_test::LogCapture log;
    EXPECT_EQ(tick(), std::vector<std::string>{});

    const std::string failure = "The Project pg project's folder, " + gone.string() + ", no longer exists";
    EXPECT_EQ(runs("t"), "failed@0 " + failure + ";");
    EXPECT_EQ(listed("t").lastRunAt, now_);
    EXPECT_EQ(listed("t").nextRunAt, now_ + 3'600'000);
    EXPECT_TRUE(server().store->snapshot_threads().empty());
    EXPECT_NE(log.text().find("[warning] morvellan_server::scheduled: scheduled task Task t did not start: " + failure),
              std::string::npos)
        << log.text();
    ASSERT_FALSE(created.empty());
    const auto kinds = shown(created);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), "threadCreated");
    EXPECT_EQ(kinds.back(), "threadDeleted");
    // The first message's own title job may name the chat before it goes; the task's name never does.
    for (const auto& event : events(created)) {
        if (const auto* title = std::get_if<events::TitleUpdated>(&event)) {
            EXPECT_NE(title->title, "Task t");
        }
    }
}

TEST_F(ScheduledTaskScheduler, ABusyProjectWaitsForItsTurnToEnd) {
    add_chat("busy");
    // The agent finishes its turn when released and then stays, idle, for the next one.
    add_scripts(
        {{"read-input", "wait " + flag("go").string(), morvellan_test::line("turnFinished"), "wait-eof", "exit 0"}});
    MV_ASSERT_OK(start("busy"));
    ASSERT_TRUE(morvellan_test::eventually([&] { return !running_chat_ids(server().turns).empty(); }));
    EXPECT_EQ(running_chat_ids(server().turns), std::vector<std::string>{"busy"});

    add_task("held", now_, "p1");
    add_task("free", now_);
    // The project left the settings: its task starts a chat without one.
    add_task("removed", now_, "p-removed");
    EXPECT_EQ(tick(), (std::vector<std::string>{"Task free", "Task removed"}));
    EXPECT_EQ(runs("held"), "");
    const std::string removed_chat = listed("removed").recentRuns.at(0).threadId.value_or("");
    EXPECT_EQ(stored(removed_chat).projectId, std::nullopt);
    wait_turn(removed_chat);
    wait_turn(listed("free").recentRuns.at(0).threadId.value_or(""));

    EXPECT_EQ(tick(), std::vector<std::string>{});  // still running
    release("go");
    wait_turn("busy");
    // The turn's end is marked in the registry just after its event: nothing signals it.
    ASSERT_TRUE(morvellan_test::eventually([&] { return running_chat_ids(server().turns).empty(); }));
    EXPECT_EQ(server().turns.live_chats(), std::vector<std::string>{"busy"});
    EXPECT_EQ(tick(), std::vector<std::string>{"Task held"});
    const std::string held_chat = listed("held").recentRuns.at(0).threadId.value_or("");
    EXPECT_EQ(stored(held_chat).projectId, "p1");
    wait_turn(held_chat);
    orchestration::turn::runner::retire_agent(server().turns, "busy");
}

TEST_F(ScheduledTaskScheduler, RunNowDuringATickOnTheSameTask) {
    add_task("t", now_);
    add_task("off", std::nullopt, std::nullopt, false);
    // The tick's start waits inside its turn's start, holding no lock, until the command is done.
    morvellan_test::Count entered;
    std::atomic<int> starts{0};
    const auto go = flag("go");
    hold_start_ = [&] {
        if (starts.fetch_add(1) != 0) return;
        entered.raise();
        morvellan_test::eventually([&] { return std::filesystem::exists(go); });
    };
    std::vector<std::string> ticked;
    std::thread ticker([&] { ticked = tick(); });
    if (!entered.wait_for(1)) {
        ticker.join();
        FAIL() << "the tick started nothing";
    }

    // The store answers the command while the tick is under way.
    EXPECT_EQ(stored::load_tasks(*server().store).size(), 2u);
    MV_ASSERT_OK_AND_ASSIGN(auto chat, run_now("t"));
    EXPECT_EQ(chat.title, "Task t");
    release("go");
    ticker.join();
    EXPECT_EQ(ticked, std::vector<std::string>{"Task t"});

    const ScheduledTask task = listed("t");
    ASSERT_EQ(task.recentRuns.size(), 2u);
    EXPECT_NE(task.recentRuns[0].threadId, task.recentRuns[1].threadId);
    for (const auto& run : task.recentRuns) {
        EXPECT_EQ(run.outcome, RunOutcome::Started);
        ASSERT_TRUE(run.threadId.has_value());
        EXPECT_TRUE(server().store->find_thread(*run.threadId).has_value());
        wait_turn(*run.threadId);
    }

    // On demand: a disabled task starts and moves on; an unknown id is refused.
    MV_ASSERT_OK_AND_ASSIGN(auto off, run_now("off"));
    EXPECT_TRUE(listed("off").nextRunAt.has_value());
    EXPECT_EQ(listed("off").recentRuns.size(), 1u);
    wait_turn(off.id);
    auto none = run_now("never");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The scheduled task no longer exists");
}

}  // namespace
}  // namespace morvellan_server::scheduled
