#include "orchestration/output/ingest/tasks.h"

#include <utility>

namespace morvellan_server::orchestration::output::ingest {

std::optional<events::ServerEvent> announce_background_task(TaskMap& tasks, std::string_view key,
                                                            std::string_view reply_id) {
    const auto found = tasks.find(key);
    if (found == tasks.end()) return std::nullopt;
    TaskEntry& entry = found->second;
    if (!entry.announceable || entry.ended || entry.announced_reply) return std::nullopt;
    entry.announced_reply = std::string(reply_id);
    return events::BackgroundTaskStarted{.messageId = *entry.announced_reply, .task = entry.task};
}

std::optional<events::ServerEvent> update_background_task(TaskMap& tasks, std::string_view key) {
    const auto found = tasks.find(key);
    if (found == tasks.end() || !found->second.announced_reply) return std::nullopt;
    return events::BackgroundTaskUpdated{.messageId = *found->second.announced_reply, .task = found->second.task};
}

std::vector<events::ServerEvent> end_background_task(TaskMap& tasks, std::string_view key,
                                                     types::BackgroundTaskStatus status) {
    std::vector<events::ServerEvent> events;
    const auto found = tasks.find(key);
    if (found == tasks.end() || found->second.ended) return events;
    TaskEntry& entry = found->second;
    entry.ended = true;
    entry.task.status = status;
    std::optional<std::string> held = std::exchange(entry.held_reply, std::nullopt);
    if (entry.announced_reply)
        events.emplace_back(events::BackgroundTaskEnded{.messageId = *entry.announced_reply, .task = entry.task});
    if (held) {
        const bool error = status == types::BackgroundTaskStatus::Done ? entry.held_error : true;
        events.emplace_back(
            events::ToolFinished{.messageId = std::move(*held), .toolId = std::string(key), .isError = error});
    }
    return events;
}

std::vector<events::ServerEvent> end_listed_tasks(TaskMap& tasks, const std::vector<std::string>& keys) {
    std::vector<events::ServerEvent> events;
    for (const auto& key : keys) {
        for (auto& event : end_background_task(tasks, key, types::BackgroundTaskStatus::Stopped))
            events.push_back(std::move(event));
    }
    return events;
}

}  // namespace morvellan_server::orchestration::output::ingest
