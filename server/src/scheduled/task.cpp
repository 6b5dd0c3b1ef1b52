#include "scheduled/task.h"

#include "json/record.h"

namespace morvellan_server::scheduled {

MV_JSON_ENUM(RunOutcome) {
    static const auto d = json::enumeration<RunOutcome>({
        {"started", RunOutcome::Started},
        {"failed", RunOutcome::Failed},
        {"skipped", RunOutcome::Skipped},
    });
    return d;
}

MV_JSON_RECORD(ScheduledRun) {
    static const auto d =
        json::record<ScheduledRun>("ScheduledRun", {
                                                       json::required<&ScheduledRun::at>("at"),
                                                       json::optional<&ScheduledRun::threadId>("threadId"),
                                                       json::required<&ScheduledRun::outcome>("outcome"),
                                                       json::optional<&ScheduledRun::detail>("detail"),
                                                   });
    return d;
}

MV_JSON_RECORD(ScheduledTask) {
    static const auto d =
        json::record<ScheduledTask>("ScheduledTask", {
                                                         json::required<&ScheduledTask::id>("id"),
                                                         json::required<&ScheduledTask::name>("name"),
                                                         json::required<&ScheduledTask::prompt>("prompt"),
                                                         json::required<&ScheduledTask::schedule>("schedule"),
                                                         json::optional<&ScheduledTask::projectId>("projectId"),
                                                         json::required<&ScheduledTask::agent>("agent"),
                                                         json::optional<&ScheduledTask::model>("model"),
                                                         json::required<&ScheduledTask::accessMode>("accessMode"),
                                                         json::required<&ScheduledTask::enabled>("enabled"),
                                                         json::optional<&ScheduledTask::lastRunAt>("lastRunAt"),
                                                         json::optional<&ScheduledTask::nextRunAt>("nextRunAt"),
                                                         json::required<&ScheduledTask::createdAt>("createdAt"),
                                                         json::defaulted<&ScheduledTask::recentRuns>("recentRuns"),
                                                     });
    return d;
}

}  // namespace morvellan_server::scheduled
