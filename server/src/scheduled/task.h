// A scheduled task as the interface and the store exchange it, with the record of its recent runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"
#include "scheduled/schedule.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"

namespace morvellan_server::scheduled {

// Written as "started", "failed", "skipped".
enum class RunOutcome : std::uint8_t { Started, Failed, Skipped };
MV_JSON_ENUM(RunOutcome);

struct ScheduledRun {
    std::int64_t at = 0;                  // ms since 1970
    std::optional<std::string> threadId;  // the chat a start opened
    RunOutcome outcome = RunOutcome::Started;
    std::optional<std::string> detail;  // why it failed or was skipped
    bool operator==(const ScheduledRun&) const = default;
};
MV_JSON_RECORD(ScheduledRun);

// Every key is written, none as null left out; the array form may leave off `recentRuns`.
struct ScheduledTask {
    std::string id;
    std::string name;
    std::string prompt;
    Schedule schedule;
    std::optional<std::string> projectId;  // none: the run's chat has no project
    types::AgentKind agent{};
    std::optional<std::string> model;
    types::AccessMode accessMode = types::AccessMode::Supervised;
    bool enabled = true;
    std::optional<std::int64_t> lastRunAt;
    std::optional<std::int64_t> nextRunAt;  // none while disabled
    std::int64_t createdAt = 0;
    std::vector<ScheduledRun> recentRuns;  // newest first; the store keeps five
    bool operator==(const ScheduledTask&) const = default;
};
MV_JSON_RECORD(ScheduledTask);

}  // namespace morvellan_server::scheduled
