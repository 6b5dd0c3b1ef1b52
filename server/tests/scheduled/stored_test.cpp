#include "scheduled/stored.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "json/codec.h"
#include "persistence/store/store_fixture.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "system/time.h"

namespace morvellan_server::scheduled::stored {
namespace {

namespace tasks = morvellan_server::scheduled;

class ScheduledTaskStore : public morvellan_test::StoreTest {
protected:
    void SetUp() override { open(); }

    static ScheduledTask task(std::string id, std::int64_t created_at = 100) {
        ScheduledTask t;
        t.id = std::move(id);
        t.name = "Nightly";
        t.prompt = "Run the tests";
        t.schedule = tasks::Daily{"03:00"};
        t.createdAt = created_at;
        return t;
    }
    std::string task_rows() {
        return sql(
            "SELECT id, name, schedule, project_id, agent, model, access_mode, enabled, last_run_at, "
            "next_run_at IS NULL, created_at FROM scheduled_tasks ORDER BY id;");
    }
    std::string run_rows() {
        return sql("SELECT id, task_id, started_at, thread_id, outcome, detail FROM scheduled_task_runs ORDER BY id;");
    }
};

TEST_F(ScheduledTaskStore, SaveChecksInOrderAndWritesNothingOnARefusal) {
    const auto with = [](auto edit) {
        ScheduledTask t = task("t1");
        edit(t);
        return t;
    };
    const struct {
        ScheduledTask task;
        const char* refusal;
    } cases[] = {
        {with([](ScheduledTask& t) { t.name = "   "; }), "A scheduled task needs a name"},
        {with([](ScheduledTask& t) {
             t.name = "";
             t.prompt = "";
         }),
         "A scheduled task needs a name"},
        {with([](ScheduledTask& t) {
             t.name = "\xC2\xA0\t";
             t.schedule = tasks::Daily{"24:00"};
         }),
         "A scheduled task needs a name"},
        {with([](ScheduledTask& t) { t.prompt = "\n \xE2\x80\x83"; }), "A scheduled task needs a prompt"},
        {with([](ScheduledTask& t) { t.schedule = tasks::Daily{"24:00"}; }),
         "The schedule needs a time of day, as HH:MM"},
        {with([](ScheduledTask& t) {
             t.schedule = tasks::Weekly{{}, "9.30"};
             t.enabled = false;
         }),
         "The schedule needs a time of day, as HH:MM"},
    };
    for (const auto& c : cases) {
        auto saved = save_task(store(), c.task);
        ASSERT_FALSE(saved) << json::to_text(c.task);
        EXPECT_EQ(saved.error(), c.refusal) << json::to_text(c.task);
    }
    EXPECT_EQ(task_rows(), "");
}

TEST_F(ScheduledTaskStore, SaveGivesBlankIdsAUuidAndAnUpsertKeepsCreatedAt) {
    const auto before = static_cast<std::int64_t>(system::time::now_ms());
    for (const char* blank : {"", "   ", "\t\xC2\xA0"}) {
        ScheduledTask t = task(blank, 200);
        t.nextRunAt = 5;  // the caller's value is never used
        MV_ASSERT_OK_AND_ASSIGN(auto saved, save_task(store(), t));
        EXPECT_EQ(saved.id.size(), 36u);
        EXPECT_EQ(saved.id.find_first_not_of("0123456789abcdef-"), std::string::npos) << saved.id;
        EXPECT_EQ(saved.id[14], '4') << saved.id;
        ASSERT_TRUE(saved.nextRunAt.has_value());
        EXPECT_GT(*saved.nextRunAt, before);
        EXPECT_LE(*saved.nextRunAt, before + 2 * 86'400'000);
    }

    // An id that would be SQL if pasted in is just an id.
    const std::string hostile = "x'); DROP TABLE scheduled_tasks; --";
    ScheduledTask first = task(hostile, 100);
    first.lastRunAt = -7;
    MV_ASSERT_OK(save_task(store(), first));
    ScheduledTask second = task(hostile, 999);
    second.name = "  Renamed  ";
    second.schedule = tasks::Weekly{{tasks::Weekday::Fr, tasks::Weekday::Mo}, "08:30"};
    second.projectId = "p1";
    second.model = "m";
    second.agent = types::AgentKind::Codex;
    second.accessMode = types::AccessMode::AutoAcceptEdits;
    second.enabled = false;
    second.nextRunAt = 42;
    MV_ASSERT_OK(record_run(store(), hostile, 7, 8, Started{"stored-run"}));
    second.recentRuns = {tasks::ScheduledRun{1, "sent-run", tasks::RunOutcome::Failed, "x"}};
    MV_ASSERT_OK_AND_ASSIGN(auto saved, save_task(store(), second));
    EXPECT_EQ(saved.nextRunAt, std::nullopt);
    // The answer is the task as stored, as the listing gives it.
    EXPECT_EQ(saved.createdAt, 100);
    EXPECT_EQ(json::to_text(saved.recentRuns),
              R"([{"at":7,"threadId":"stored-run","outcome":"started","detail":null}])");
    EXPECT_EQ(sql("SELECT name, schedule, project_id, agent, model, access_mode, enabled, last_run_at, next_run_at "
                  "IS NULL, created_at FROM scheduled_tasks WHERE id = '" +
                  std::string("x''); DROP TABLE scheduled_tasks; --") + "';"),
              "  Renamed  |{\"type\":\"weekly\",\"days\":[\"FR\",\"MO\"],\"time\":\"08:30\"}|p1|codex|m|"
              "auto-accept-edits|0||1|100\n");
    const auto listed = load_tasks(store());
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].id, hostile);  // created_at 100 is the oldest
    EXPECT_EQ(listed[0], saved);
}

TEST_F(ScheduledTaskStore, ASixthRunDropsTheOldestAndTheListingIsNewestFirst) {
    MV_ASSERT_OK(save_task(store(), task("t1")));
    MV_ASSERT_OK(save_task(store(), task("t2", 50)));
    // Five runs at one time, ids 1 to 5, and one of another task that must stay.
    sql("INSERT INTO scheduled_task_runs (task_id, started_at, thread_id, outcome, detail) VALUES "
        "('t1', 70, 'a', 'started', NULL), ('t1', 70, 'b', 'started', NULL), ('t1', 70, NULL, 'failed', 'no'), "
        "('t1', 70, 'd', 'started', NULL), ('t1', 70, 'e', 'started', NULL), ('t2', 1, 'z', 'started', NULL);");
    MV_ASSERT_OK(record_run(store(), "t1", 70, 5000, Started{"f"}));
    EXPECT_EQ(sql("SELECT group_concat(ifnull(thread_id, '-'), ',') FROM scheduled_task_runs WHERE task_id = 't1';"),
              "b,-,d,e,f\n");
    // A later run drops the oldest time, whatever the ids.
    MV_ASSERT_OK(record_run(store(), "t1", 80, std::nullopt, Failed{"it broke"}));
    MV_ASSERT_OK(record_run(store(), "t1", 60, 9, Started{"old"}));
    EXPECT_EQ(sql("SELECT last_run_at, next_run_at FROM scheduled_tasks WHERE id = 't1';"), "60|9\n");

    const auto listed = load_tasks(store());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "t2");
    EXPECT_EQ(json::to_text(listed[0].recentRuns), R"([{"at":1,"threadId":"z","outcome":"started","detail":null}])");
    EXPECT_EQ(json::to_text(listed[1].recentRuns),
              R"([{"at":80,"threadId":null,"outcome":"failed","detail":"it broke"},)"
              R"({"at":70,"threadId":"f","outcome":"started","detail":null},)"
              R"({"at":70,"threadId":"e","outcome":"started","detail":null},)"
              R"({"at":70,"threadId":"d","outcome":"started","detail":null},)"
              R"({"at":70,"threadId":null,"outcome":"failed","detail":"no"}])");
}

TEST_F(ScheduledTaskStore, RecordSkipAndDelete) {
    MV_ASSERT_OK(save_task(store(), task("t1")));
    sql("UPDATE scheduled_tasks SET next_run_at = 1234 WHERE id = 't1';");
    MV_ASSERT_OK(skip_run(store(), "t1", 99999));
    EXPECT_EQ(run_rows(), "1|t1|1234||skipped|Its time went by more than a day ago\n");
    EXPECT_EQ(sql("SELECT last_run_at IS NULL, next_run_at FROM scheduled_tasks;"), "1|99999\n");

    // No time that went by: the run is placed now.
    sql("UPDATE scheduled_tasks SET next_run_at = NULL;");
    const auto before = static_cast<std::int64_t>(system::time::now_ms());
    MV_ASSERT_OK(skip_run(store(), "t1", std::nullopt));
    const auto after = static_cast<std::int64_t>(system::time::now_ms());
    const auto at = std::stoll(sql("SELECT started_at FROM scheduled_task_runs WHERE id = 2;"));
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);

    MV_ASSERT_OK(delete_task(store(), "t1"));
    EXPECT_EQ(task_rows() + run_rows(), "");
    MV_EXPECT_OK(delete_task(store(), "t1"));
    MV_EXPECT_OK(delete_task(store(), "never"));
    // A task gone meanwhile: refused, and no run row.
    for (auto status : {record_run(store(), "t1", 5, 6, Started{"c"}), record_run(store(), "t1", 5, 6, Failed{"x"}),
                        skip_run(store(), "t1", 6)}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "The scheduled task no longer exists");
    }
    EXPECT_EQ(run_rows(), "");
}

TEST_F(ScheduledTaskStore, OneUnreadableRowHidesOnlyItselfAndIsLoggedOnce) {
    const auto reset = [&] {
        sql("DELETE FROM scheduled_tasks; DELETE FROM scheduled_task_runs;");
        MV_ASSERT_OK(save_task(store(), task("good", 1)));
        MV_ASSERT_OK(save_task(store(), task("t1", 2)));
        MV_ASSERT_OK(record_run(store(), "t1", 5, 6, Started{"c1"}));
        MV_ASSERT_OK(record_run(store(), "good", 5, 6, Started{"c2"}));
    };
    reset();
    // Readable oddities first: the older agent name, any non-zero flag, a negative time.
    sql("UPDATE scheduled_tasks SET agent = 'gemini', enabled = 7, last_run_at = -5 WHERE id = 'good';");
    {
        const auto listed = load_tasks(store());
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].agent, types::AgentKind::Antigravity);
        EXPECT_TRUE(listed[0].enabled);
        EXPECT_EQ(listed[0].lastRunAt, -5);
    }
    constexpr std::string_view kLine =
        "[error] morvellan_server::scheduled::stored: scheduled tasks could not be read: Database error: "
        "scheduled task t1: ";
    const struct {
        const char* breaking;
        const char* listed;  // ids, each with its runs' chats
    } cases[] = {
        {"UPDATE scheduled_tasks SET schedule = 'x' WHERE id = 't1';", "good:c2;"},
        // Two bad runs of one task: that task stays, without them, and one line names it.
        {"INSERT INTO scheduled_task_runs (task_id, started_at, thread_id, outcome) VALUES ('t1', 9, 'd', 'done'), "
         "('t1', 8, 'e', 'over');",
         "good:c2;t1:c1;"},
        {"UPDATE scheduled_tasks SET agent = 'robot' WHERE id = 't1';", "good:c2;"},
        {"UPDATE scheduled_tasks SET name = X'FF' WHERE id = 't1';", "good:c2;"},
        {"UPDATE scheduled_tasks SET created_at = 'soon' WHERE id = 't1';", "good:c2;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.breaking);
        sql(c.breaking);
        morvellan_test::LogCapture log;
        std::string listed;
        for (const auto& t : load_tasks(store())) {
            listed += t.id + ":";
            for (const auto& run : t.recentRuns) listed += run.threadId.value_or("-");
            listed += ";";
        }
        EXPECT_EQ(listed, c.listed);
        const std::string text = log.text();
        EXPECT_TRUE(text.starts_with(kLine)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // The rows stay as they are; put them back for the next case.
        reset();
        ASSERT_EQ(load_tasks(store()).size(), 2u);
    }
}

TEST_F(ScheduledTaskStore, ARunIsRecordedBeforeItStartsAndOneCutShortEndsFailed) {
    MV_ASSERT_OK(save_task(store(), task("t1")));
    MV_ASSERT_OK_AND_ASSIGN(const std::int64_t first, begin_run(store(), "t1", 70, 5000, "chat-a"));
    EXPECT_EQ(sql("SELECT last_run_at, next_run_at FROM scheduled_tasks;"), "70|5000\n");
    // While it starts, the listing shows it as the start it becomes.
    EXPECT_EQ(json::to_text(load_tasks(store()).at(0).recentRuns),
              R"([{"at":70,"threadId":"chat-a","outcome":"started","detail":null}])");
    MV_ASSERT_OK(finish_run(store(), first, Started{"chat-a"}));
    MV_ASSERT_OK_AND_ASSIGN(const std::int64_t second, begin_run(store(), "t1", 80, 6000, "chat-b"));
    MV_ASSERT_OK(finish_run(store(), second, Failed{"no folder"}));
    // Two cut short by a kill: one whose chat was stored keeps it, one whose chat never was does not.
    MV_ASSERT_OK(begin_run(store(), "t1", 90, 7000, "chat-c"));
    MV_ASSERT_OK(begin_run(store(), "t1", 95, 8000, "kept"));
    MV_ASSERT_OK(store().insert_threads({morvellan_test::chat("kept")}));
    MV_ASSERT_OK(fail_unfinished_runs(store()));
    EXPECT_EQ(run_rows(),
              "1|t1|70|chat-a|started|\n2|t1|80||failed|no folder\n"
              "3|t1|90||failed|The application ended before this run started\n"
              "4|t1|95|kept|failed|The application ended before this run started\n");
    EXPECT_EQ(sql("SELECT last_run_at, next_run_at FROM scheduled_tasks;"), "95|8000\n");

    // A task gone meanwhile: refused, and nothing written.
    MV_ASSERT_OK(delete_task(store(), "t1"));
    auto gone = begin_run(store(), "t1", 5, 6, "c");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "The scheduled task no longer exists");
    EXPECT_EQ(run_rows(), "");
}

}  // namespace
}  // namespace morvellan_server::scheduled::stored
