// Subagents that a tool call started, and jobs that run on in the background after their call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::types {

struct SubAgent {
    // Free text, as the agent named it.
    std::string kind;
    std::string description;
    std::optional<std::string> model;
    std::optional<std::string> prompt;
    bool operator==(const SubAgent&) const = default;
};
MV_JSON_RECORD(SubAgent);

enum class BackgroundTaskStatus : std::uint8_t { Running, Waiting, Done, Failed, Stopped };
MV_JSON_ENUM(BackgroundTaskStatus);

// Held in memory and sent in events only; never stored.
struct BackgroundTask {
    // The tool call that started the task: its key within the message.
    std::string toolId;
    std::optional<std::string> taskId;
    std::optional<std::string> runId;
    std::string kind;
    std::string description;
    BackgroundTaskStatus status = BackgroundTaskStatus::Stopped;
    std::uint64_t startedAt = 0;
    std::optional<std::string> summary;
    // Where the output is, as the agent reported it (for Claude Code, a file path).
    std::optional<std::string> output;
    bool operator==(const BackgroundTask&) const = default;
};
MV_JSON_RECORD(BackgroundTask);

// A background-task event on a reply's list: replaces the first entry with the same toolId, else
// appends, so the list keeps one entry per tool call in order of first appearance.
void apply_background_task(std::vector<BackgroundTask>& background, const BackgroundTask& task);

}  // namespace morvellan_server::types
