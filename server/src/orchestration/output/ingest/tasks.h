// The background tasks of one agent process, keyed by the tool call that launched each, and the
// events that announce, update and end them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/server_event.h"
#include "types/background_task.h"

namespace morvellan_server::orchestration::output::ingest {

struct TaskEntry {
    types::BackgroundTask task;
    std::optional<std::string> announced_reply;  // where backgroundTaskStarted went
    // The reply whose toolFinished for the launching call waits for the task's end.
    std::optional<std::string> held_reply;
    bool held_error = false;  // the isError to report when the task ends done
    std::uint64_t sequence = 0;
    bool announceable = false;
    bool agent_reported = false;  // made from the agent's own task information
    bool ended = false;
};

// An ended entry stays, so ending it again yields nothing.
using TaskMap = std::map<std::string, TaskEntry, std::less<>>;

// backgroundTaskStarted once, for an announceable entry that is neither ended nor announced.
std::optional<events::ServerEvent> announce_background_task(TaskMap& tasks, std::string_view key,
                                                            std::string_view reply_id);
// backgroundTaskUpdated for an announced entry.
std::optional<events::ServerEvent> update_background_task(TaskMap& tasks, std::string_view key);
// backgroundTaskEnded when it was announced, then the held toolFinished: its error flag is the
// held one when the task ended done, true otherwise.
std::vector<events::ServerEvent> end_background_task(TaskMap& tasks, std::string_view key,
                                                     types::BackgroundTaskStatus status);
// Each listed task ended as stopped, in list order.
std::vector<events::ServerEvent> end_listed_tasks(TaskMap& tasks, const std::vector<std::string>& keys);

}  // namespace morvellan_server::orchestration::output::ingest
