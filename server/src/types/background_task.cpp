#include "types/background_task.h"

#include <algorithm>

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(SubAgent) {
    // The model needs its element in the array form; the prompt may be left off.
    static const auto d = json::record<SubAgent>("SubAgent", {
                                                                 json::required<&SubAgent::kind>("kind"),
                                                                 json::required<&SubAgent::description>("description"),
                                                                 json::optional<&SubAgent::model>("model"),
                                                                 json::optional_defaulted<&SubAgent::prompt>("prompt"),
                                                             });
    return d;
}

MV_JSON_ENUM(BackgroundTaskStatus) {
    static const auto d = json::enumeration<BackgroundTaskStatus>({
        {"running", BackgroundTaskStatus::Running},
        {"waiting", BackgroundTaskStatus::Waiting},
        {"done", BackgroundTaskStatus::Done},
        {"failed", BackgroundTaskStatus::Failed},
        {"stopped", BackgroundTaskStatus::Stopped},
    });
    return d;
}

MV_JSON_RECORD(BackgroundTask) {
    static const auto d = json::record<BackgroundTask>(
        "BackgroundTask", {
                              json::defaulted<&BackgroundTask::toolId>("toolId"),
                              json::optional_defaulted<&BackgroundTask::taskId>("taskId"),
                              json::optional_defaulted<&BackgroundTask::runId>("runId"),
                              json::defaulted<&BackgroundTask::kind>("kind"),
                              json::defaulted<&BackgroundTask::description>("description"),
                              json::defaulted<&BackgroundTask::status>("status"),
                              json::defaulted<&BackgroundTask::startedAt>("startedAt"),
                              json::optional_defaulted<&BackgroundTask::summary>("summary"),
                              json::optional_defaulted<&BackgroundTask::output>("output"),
                          });
    return d;
}

void apply_background_task(std::vector<BackgroundTask>& background, const BackgroundTask& task) {
    const auto it = std::find_if(background.begin(), background.end(),
                                 [&](const BackgroundTask& t) { return t.toolId == task.toolId; });
    if (it != background.end())
        *it = task;
    else
        background.push_back(task);
}

}  // namespace morvellan_server::types
