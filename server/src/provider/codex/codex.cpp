#include "provider/codex/codex.h"

#include <utility>

#include "system/time.h"

namespace morvellan_server::provider::codex {

namespace input {

std::vector<cli_info::ModelOption> visible_models(const std::vector<cli_info::CodexModel>& models) {
    std::vector<cli_info::ModelOption> options;
    for (const auto& model : models) {
        if (!model.listed) continue;
        options.push_back({.id = model.slug,
                           .label = model.displayName,
                           .efforts = model.efforts,
                           .contextWindow = model.contextWindow});
    }
    return options;
}

}  // namespace input

std::optional<types::BackgroundTask> background_task_of(const types::ToolCall& tool) {
    std::string kind;
    if (tool.name == "Shell")
        kind = "command";
    else if (tool.name == "Agent")
        kind = "agent";
    else
        return std::nullopt;
    types::BackgroundTask task;
    task.toolId = tool.id;
    task.kind = std::move(kind);
    task.description = tool.summary;
    task.status = types::BackgroundTaskStatus::Running;
    task.startedAt = tool.startedAt ? *tool.startedAt : system::time::now_ms();
    return task;
}

namespace parse {

std::vector<parsed::ParsedEvent> parse_line(const json::Value&, const turn::ParseContext&, std::string_view) {
    return {};
}

}  // namespace parse

}  // namespace morvellan_server::provider::codex
