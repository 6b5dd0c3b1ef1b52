#include "orchestration/output/ingest/tasks.h"

#include <gtest/gtest.h>

namespace morvellan_server::orchestration::output::ingest {
namespace {

using types::BackgroundTaskStatus;

TaskMap one_task(bool announceable, std::optional<std::string> held, bool held_error = false) {
    TaskEntry entry;
    entry.task = {.toolId = "t1", .kind = "command", .description = "sleep", .status = BackgroundTaskStatus::Running};
    entry.announceable = announceable;
    entry.held_reply = std::move(held);
    entry.held_error = held_error;
    TaskMap tasks;
    tasks.emplace("t1", entry);
    return tasks;
}

TEST(BackgroundTasks, AnnouncedTaskHoldingAToolResult) {
    auto tasks = one_task(true, "r-held");
    EXPECT_EQ(update_background_task(tasks, "t1"), std::nullopt);
    auto started = announce_background_task(tasks, "t1", "r1");
    ASSERT_TRUE(started);
    EXPECT_EQ(std::get<events::BackgroundTaskStarted>(*started).messageId, "r1");
    EXPECT_EQ(announce_background_task(tasks, "t1", "r2"), std::nullopt);
    auto updated = update_background_task(tasks, "t1");
    ASSERT_TRUE(updated);
    EXPECT_EQ(std::get<events::BackgroundTaskUpdated>(*updated).messageId, "r1");

    auto ended = end_background_task(tasks, "t1", BackgroundTaskStatus::Done);
    ASSERT_EQ(ended.size(), 2u);
    const auto& task_end = std::get<events::BackgroundTaskEnded>(ended[0]);
    EXPECT_EQ(task_end.messageId, "r1");
    EXPECT_EQ(task_end.task.status, BackgroundTaskStatus::Done);
    EXPECT_EQ(ended[1],
              events::ServerEvent(events::ToolFinished{.messageId = "r-held", .toolId = "t1", .isError = false}));
    EXPECT_TRUE(end_background_task(tasks, "t1", BackgroundTaskStatus::Done).empty());
    EXPECT_EQ(announce_background_task(tasks, "t1", "r3"), std::nullopt);
}

TEST(BackgroundTasks, EndCases) {
    struct Case {
        std::string name;
        bool announce;
        std::optional<std::string> held;
        bool held_error;
        BackgroundTaskStatus status;
        std::vector<std::string> types;
        bool is_error;
    };
    const std::vector<Case> cases = {
        {"unannounced gives only the tool result",
         false,
         "h",
         false,
         BackgroundTaskStatus::Done,
         {"toolFinished"},
         false},
        {"done keeps the held flag", false, "h", true, BackgroundTaskStatus::Done, {"toolFinished"}, true},
        {"failed is an error", false, "h", false, BackgroundTaskStatus::Failed, {"toolFinished"}, true},
        {"stopped is an error",
         true,
         "h",
         false,
         BackgroundTaskStatus::Stopped,
         {"backgroundTaskEnded", "toolFinished"},
         true},
        {"nothing held", true, std::nullopt, false, BackgroundTaskStatus::Done, {"backgroundTaskEnded"}, false},
    };
    for (const auto& c : cases) {
        auto tasks = one_task(c.announce, c.held, c.held_error);
        if (c.announce) {
            ASSERT_TRUE(announce_background_task(tasks, "t1", "r1"));
        }
        const auto events = end_background_task(tasks, "t1", c.status);
        std::vector<std::string> types;
        for (const auto& e : events) types.emplace_back(type_of(e));
        EXPECT_EQ(types, c.types) << c.name;
        if (c.held) {
            EXPECT_EQ(std::get<events::ToolFinished>(events.back()).isError, c.is_error) << c.name;
        }
        EXPECT_FALSE(tasks.at("t1").held_reply) << c.name;
    }
    TaskMap none;
    EXPECT_TRUE(end_background_task(none, "t1", BackgroundTaskStatus::Done).empty());
    EXPECT_EQ(announce_background_task(none, "t1", "r"), std::nullopt);
}

TEST(BackgroundTasks, EndListedStopsEachInOrder) {
    auto tasks = one_task(true, "h1");
    TaskEntry second = tasks.at("t1");
    second.task.toolId = "t2";
    second.held_reply = "h2";
    tasks.emplace("t2", second);
    ASSERT_TRUE(announce_background_task(tasks, "t2", "r"));
    const auto events = end_listed_tasks(tasks, {"t2", "missing", "t1", "t2"});
    std::vector<std::string> seen;
    for (const auto& e : events)
        seen.push_back(std::string(type_of(e)) + ":" + std::string(message_id_of(e).value_or("")));
    EXPECT_EQ(seen, (std::vector<std::string>{"backgroundTaskEnded:r", "toolFinished:h2", "toolFinished:h1"}));
    EXPECT_EQ(tasks.at("t1").task.status, BackgroundTaskStatus::Stopped);
}

}  // namespace
}  // namespace morvellan_server::orchestration::output::ingest
