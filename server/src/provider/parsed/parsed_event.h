// What an agent parser yields for one output line: events for the user interface, or control items
// that steer the turn. Tags 0-34 are the event kinds, 35-54 the control items in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/server_event.h"
#include "json/value.h"
#include "settings/permissions.h"
#include "types/background_task.h"
#include "types/goal.h"
#include "types/question.h"
#include "types/thread.h"
#include "types/usage_window.h"

namespace morvellan_server::provider::parsed {

using events::ServerEvent;

struct SessionId {
    std::string id;
    bool operator==(const SessionId&) const = default;
};
struct SlashCommands {
    std::vector<types::ProviderSlashCommand> commands;
    bool operator==(const SlashCommands&) const = default;
};

// A background job or subagent of the reply.
struct TaskStarted {
    types::BackgroundTask task;  // status running
    std::string taskId;
    bool main = true;           // the main agent owns it, not a subagent
    bool backgrounded = false;  // sent to the background
    bool operator==(const TaskStarted&) const = default;
};
struct TaskUpdated {
    std::string taskId;
    std::optional<std::string> description;
    bool backgrounded = false;
    std::optional<types::BackgroundTaskStatus> status;  // running or waiting only
    bool operator==(const TaskUpdated&) const = default;
};
struct TaskProgress {
    std::string taskId;
    std::string text;
    bool operator==(const TaskProgress&) const = default;
};
struct TaskEnded {
    std::string taskId;
    std::optional<std::string> summary;
    std::optional<std::string> outputFile;
    types::BackgroundTaskStatus status = types::BackgroundTaskStatus::Done;  // done, failed or stopped
    bool operator==(const TaskEnded&) const = default;
};
// The tasks the agent still reports; the reply's others are over.
struct TaskListChanged {
    std::vector<std::string> taskIds;
    bool operator==(const TaskListChanged&) const = default;
};
using TaskEvent = std::variant<TaskStarted, TaskUpdated, TaskProgress, TaskEnded, TaskListChanged>;

struct TaskInfo {
    TaskEvent event;
    bool operator==(const TaskInfo&) const = default;
};
struct RateLimits {
    std::vector<types::UsageWindow> windows;
    bool operator==(const RateLimits&) const = default;
};

// One usage report; a later one with the same key replaces it.
struct Usage {
    std::string key;
    std::uint64_t input = 0;
    std::uint64_t cacheRead = 0;
    std::uint64_t cacheWrite = 0;
    std::uint64_t output = 0;
    std::uint64_t context = 0;
    // Made by the main agent: only such reports give the reply its context count.
    bool main = true;
    bool operator==(const Usage&) const = default;
};

struct AgentTurnId {
    std::string id;
    bool operator==(const AgentTurnId&) const = default;
};
struct Compacting {
    bool operator==(const Compacting&) const = default;
};
struct Compacted {
    std::optional<std::string> summary;
    bool operator==(const Compacted&) const = default;
};
struct Retrying {
    std::string reason;
    std::uint32_t attempt = 0;
    std::uint32_t maxAttempts = 0;
    bool operator==(const Retrying&) const = default;
};
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};
struct SessionLost {
    bool operator==(const SessionLost&) const = default;
};
// One JSON document to write as a line to the agent's standard input.
struct StdinReply {
    std::string line;
    bool operator==(const StdinReply&) const = default;
};
// A tool call the application runs for the agent (an MCP tool, or one of its own server's); its
// result goes back to the agent under `id`.
struct JobRequest {
    std::string server;
    std::string tool;
    json::Value id;  // the agent's, copied unchanged
    json::Value arguments;
    bool operator==(const JobRequest&) const = default;
};

// What a permission request concerns: the paths an edit writes, the commands to run.
struct Target {
    settings::PermissionKind kind = settings::PermissionKind::Command;
    std::vector<std::string> items;
    bool operator==(const Target&) const = default;
};

struct ApprovalRequest {
    std::string title;
    std::string detail;
    std::vector<types::Question> questions;  // empty for a permission
    std::optional<Target> target;
    // Whatever the agent's protocol needs to answer this very request.
    json::Value replyKey;
    bool operator==(const ApprovalRequest&) const = default;
};
// A request the access mode allows: answered "allow" unless an approval hook wants the user.
struct AutoResolved {
    std::string title;
    std::string detail;
    std::optional<Target> target;
    json::Value replyKey;
    bool operator==(const AutoResolved&) const = default;
};
struct ControlResponse {
    std::string requestId;
    bool operator==(const ControlResponse&) const = default;
};
struct SteerAccepted {
    bool operator==(const SteerAccepted&) const = default;
};
struct SteerRefused {
    std::string reason;
    bool operator==(const SteerRefused&) const = default;
};

// Goal reported whole (replaces the chat's goal).
struct GoalReported {
    types::Goal goal;
    bool operator==(const GoalReported&) const = default;
};
// Objective set; the start time is kept when it equals the current one.
struct GoalObjective {
    std::string objective;
    std::optional<std::uint32_t> checks;
    bool operator==(const GoalObjective&) const = default;
};
// A stop hook sent the agent back to work.
struct GoalChecked {
    bool operator==(const GoalChecked&) const = default;
};
struct GoalAnswerEnded {
    bool operator==(const GoalAnswerEnded&) const = default;
};
struct GoalCleared {
    bool operator==(const GoalCleared&) const = default;
};
using GoalChange = std::variant<GoalReported, GoalObjective, GoalChecked, GoalAnswerEnded, GoalCleared>;
struct GoalEvent {
    GoalChange change;
    bool operator==(const GoalEvent&) const = default;
};

struct TurnFinished {
    bool operator==(const TurnFinished&) const = default;
};

using ParsedEvent =
    std::variant<ServerEvent, SessionId, SlashCommands, TaskInfo, RateLimits, Usage, AgentTurnId, Compacting, Compacted,
                 Retrying, Error, SessionLost, StdinReply, JobRequest, ApprovalRequest, AutoResolved, ControlResponse,
                 SteerAccepted, SteerRefused, GoalEvent, TurnFinished>;

inline constexpr std::size_t kFirstControlTag = std::variant_size_v<ServerEvent>;
static_assert(kFirstControlTag + std::variant_size_v<ParsedEvent> - 1 == 55);

// 0-34 for an event (its kind), 35-54 for a control item.
inline std::size_t tag(const ParsedEvent& event) {
    if (const auto* e = std::get_if<ServerEvent>(&event)) return e->index();
    return kFirstControlTag + event.index() - 1;
}

inline bool is_server_event(const ParsedEvent& event) { return event.index() == 0; }

}  // namespace morvellan_server::provider::parsed
