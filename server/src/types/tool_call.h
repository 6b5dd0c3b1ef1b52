// The tool calls of a reply and the steps of the agent's plan, and how a call moves through its states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "types/background_task.h"

namespace morvellan_server::types {

// The state of a tool call and of a plan step.
enum class ToolStatus : std::uint8_t { Pending, Running, Done, Error };
MV_JSON_ENUM(ToolStatus);

struct EditLines {
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    bool operator==(const EditLines&) const = default;
};
MV_JSON_RECORD(EditLines);

struct ToolCall {
    std::string id;
    std::string name;
    // One line for the user: a command, a path, a query.
    std::string summary;
    ToolStatus status = ToolStatus::Running;
    std::optional<SubAgent> subagent;
    // The call under which this one was made (a call inside a subagent).
    std::optional<std::string> parent;
    std::optional<std::uint64_t> startedAt;
    std::optional<std::uint64_t> endedAt;
    std::optional<std::string> output;
    // The child chat opened for the subagent this call started.
    std::optional<std::string> childThreadId;
    std::optional<EditLines> lines;
    bool operator==(const ToolCall&) const = default;
};
MV_JSON_RECORD(ToolCall);

struct PlanStep {
    std::string text;
    ToolStatus status = ToolStatus::Pending;
    bool operator==(const PlanStep&) const = default;
};
MV_JSON_RECORD(PlanStep);

// A call the agent just started: running since now.
ToolCall start_tool_call(std::string id, std::string name, std::string summary, std::optional<SubAgent> subagent,
                         std::optional<std::string> parent, std::uint64_t now_ms);

// The agent reported a call finished: the first call with this id takes the output (none when the report
// has none), ends now, and is done or, when is_error, error. False when no call has the id.
bool finish_tool_call(std::vector<ToolCall>& tools, std::string_view id, std::optional<std::string> output,
                      bool is_error, std::uint64_t now_ms);

// The reply ended: every call still running ends now, done when the reply completed normally and error
// when it ended in error or was cancelled. Calls in other states are left as they are.
void end_running_tool_calls(std::vector<ToolCall>& tools, bool reply_complete, std::uint64_t now_ms);

}  // namespace morvellan_server::types
