#include "commands/scheduled.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using command_table::Arm;
using command_table::ManagedState;
using morvellan_server::Server;
using Json = nlohmann::json;

// A real server on the test's HOME behind the real table with the scheduled-task bodies set.
class ScheduleCommands : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("HOME"));
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_scheduled_commands(table_));
    }

    // Inline and immediate alike: answered on the calling thread before the dispatcher returns.
    Answer call(const std::string& command, const std::string& args) {
        return call_at_once(table_, command, args, state_);
    }
    std::string sql(const std::string& script) {
        return morvellan_test::sqlite3_ok(home_ / ".local/share/morvellan/morvellan.db", script);
    }
    static std::string task(const std::string& id, const std::string& time, bool enabled = true,
                            const std::string& name = "Nightly") {
        return R"({"task":{"id":")" + id + R"(","name":")" + name +
               R"(","prompt":"Run it","schedule":{"type":"daily","time":")" + time +
               R"("},"agent":"claude","accessMode":"auto","enabled":)" + (enabled ? "true" : "false") +
               R"(,"nextRunAt":7,"createdAt":100}})";
    }

    fs::path home_;
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server_;
    command_table::CommandTable table_;
};

TEST_F(ScheduleCommands, SaveListAndRemove) {
    EXPECT_EQ(table_.arm_of("save_scheduled_task"), Arm::Inline);
    EXPECT_EQ(table_.arm_of("remove_scheduled_task"), Arm::Inline);
    EXPECT_EQ(table_.arm_of("list_scheduled_tasks"), Arm::Immediate);
    EXPECT_EQ(call("list_scheduled_tasks", "{}").json, "[]");

    const Answer saved = call("save_scheduled_task", task("", "03:00"));
    ASSERT_TRUE(saved.resolved) << saved.json;
    const Json first = Json::parse(saved.json);
    const std::string id = first["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(first["nextRunAt"].is_number_integer());
    EXPECT_NE(first["nextRunAt"], 7);
    EXPECT_EQ(first.size(), 13u);

    const Answer off = call("save_scheduled_task", task(id, "04:00", false, "Renamed"));
    ASSERT_TRUE(off.resolved) << off.json;
    EXPECT_TRUE(Json::parse(off.json)["nextRunAt"].is_null());
    const Json listed = Json::parse(call("list_scheduled_tasks", "{}").json);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Renamed");
    EXPECT_EQ(listed[0]["recentRuns"], Json::array());

    for (int i = 0; i < 2; ++i) {
        const Answer removed = call("remove_scheduled_task", R"({"id":")" + id + R"("})");
        EXPECT_TRUE(removed.resolved);
        EXPECT_EQ(removed.json, "null");
    }
    EXPECT_EQ(call("list_scheduled_tasks", "{}").json, "[]");
}

TEST_F(ScheduleCommands, RefusalsStoreNothing) {
    const std::string invalid = "invalid args `task` for command `save_scheduled_task`: ";
    const struct {
        std::string args;
        std::string text;
    } rows[] = {
        {task("a", "24:00"), "The schedule needs a time of day, as HH:MM"},
        {task("a", "9.30", false), "The schedule needs a time of day, as HH:MM"},
        {task("a", "09:00", true, " "), "A scheduled task needs a name"},
        {R"({"task":{"id":"a","name":"n","prompt":"","schedule":{"type":"hourly","intervalHours":1},"agent":"claude","accessMode":"auto","enabled":true,"createdAt":1}})",
         "A scheduled task needs a prompt"},
        {R"({"task":{"id":"a","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":1},"agent":"claude","accessMode":"auto","createdAt":1}})",
         invalid + "missing field `enabled` at line 1 column 132"},
        {R"({"task":"a"})", invalid + "invalid type: string \"a\", expected struct ScheduledTask at line 1 column 3"},
        {R"({"task":[1]})", invalid + "invalid type: integer `1`, expected a string at line 1 column 2"},
        // The argument is read from its own text, so a key given twice is seen.
        {R"({"task":{"id":"a","id":"b","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":1},"agent":"claude","accessMode":"auto","enabled":true,"createdAt":1}})",
         invalid + "duplicate field `id` at line 1 column 14"},
    };
    for (const auto& row : rows) {
        const Answer a = call("save_scheduled_task", row.args);
        EXPECT_FALSE(a.resolved) << row.args;
        EXPECT_EQ(Json::parse(a.json).get<std::string>(), row.text) << row.args;
    }
    const Answer missing = call("save_scheduled_task", "{}");
    EXPECT_FALSE(missing.resolved);
    EXPECT_TRUE(Json::parse(missing.json).get<std::string>().starts_with(invalid)) << missing.json;
    EXPECT_EQ(sql("SELECT count(*) FROM scheduled_tasks;"), "0\n");
}

TEST_F(ScheduleCommands, AnUnreadableRowHidesOnlyItself) {
    ASSERT_TRUE(call("save_scheduled_task", task("a", "03:00")).resolved);
    ASSERT_TRUE(call("save_scheduled_task", task("b", "03:00")).resolved);
    const struct {
        const char* breaking;
        const char* listed;  // ids, each with its count of runs
    } rows[] = {
        {"UPDATE scheduled_tasks SET schedule = 'x' WHERE id = 'b';", "a0"},
        {"UPDATE scheduled_tasks SET schedule = '{\"type\":\"daily\",\"time\":\"03:00\"}';"
         "INSERT INTO scheduled_task_runs (task_id, started_at, outcome) VALUES ('a', 1, 'done');",
         "a0b0"},
    };
    for (const auto& row : rows) {
        sql(row.breaking);
        const Answer a = call("list_scheduled_tasks", "{}");
        EXPECT_TRUE(a.resolved);
        std::string listed;
        for (const Json& t : Json::parse(a.json))
            listed += t["id"].get<std::string>() + std::to_string(t["recentRuns"].size());
        EXPECT_EQ(listed, row.listed) << row.breaking;
    }
}

TEST_F(ScheduleCommands, RunningAnUnknownTaskStartsNothing) {
    EXPECT_EQ(table_.arm_of("run_scheduled_task"), Arm::Task);
    ASSERT_TRUE(call("save_scheduled_task", task("a", "03:00", false)).resolved);
    const struct {
        std::string args, text;
    } rows[] = {
        {R"({"id":"b"})", "The scheduled task no longer exists"},
        {R"({"id":""})", "The scheduled task no longer exists"},
        {R"({"id":"a' OR '1'='1"})", "The scheduled task no longer exists"},
        {R"({"id":null})", "invalid args `id` for command `run_scheduled_task`: invalid type: null, expected a string"},
        {"{}",
         "invalid args `id` for command `run_scheduled_task`: command run_scheduled_task missing required key id"},
    };
    for (const auto& row : rows) {
        command_table::Answers answers;
        ASSERT_TRUE(table_.invoke_handler(command_table::make_call(
            "run_scheduled_task", row.args, command_table::AppHandle(state_), answers.resolver())));
        ASSERT_TRUE(answers.wait_for(1));
        const Answer a = answers.all()[0].answer;
        EXPECT_FALSE(a.resolved) << row.args;
        EXPECT_EQ(Json::parse(a.json).get<std::string>(), row.text) << row.args;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM threads; SELECT count(*) FROM scheduled_task_runs;"), "0\n0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM scheduled_tasks WHERE next_run_at IS NULL;"), "1\n");
}

}  // namespace
}  // namespace morvellan::commands
