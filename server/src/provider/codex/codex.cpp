#include "provider/codex/codex.h"

#include <utility>

#include "system/time.h"

namespace morvellan_server::provider::codex {

namespace input {

std::vector<std::string> start_session(const turn::LaunchInput&) { return {}; }

std::vector<std::string> app_server_args(const turn::LaunchInput&) { return {}; }

std::vector<std::string> config_override_args(const turn::LaunchInput&) { return {}; }

std::string steer_turn(std::string_view thread_id, std::string_view turn_id, std::string_view text,
                       const std::vector<types::Attachment>&) {
    const json::Value item = {{"text", std::string(text)}, {"type", "text"}};
    const json::Value line = {{"id", 4},
                              {"method", "turn/steer"},
                              {"params",
                               {{"expectedTurnId", std::string(turn_id)},
                                {"input", json::Value::array({item})},
                                {"threadId", std::string(thread_id)}}}};
    return json::write_text(line);
}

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
