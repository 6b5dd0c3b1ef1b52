#include "provider/codex/codex.h"

#include <utility>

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

json::Value thread_params(const turn::LaunchInput& input, std::optional<std::string_view> thread_id) {
    json::Value params = {{"cwd", input.cwd}};
    if (thread_id) params["threadId"] = std::string(*thread_id);
    return params;
}

std::vector<parsed::ParsedEvent> message_requests(const turn::LaunchInput& input, std::string_view,
                                                  std::string_view thread_id, std::optional<std::string_view>) {
    const json::Value item = {{"text", input.text}, {"type", "text"}};
    const json::Value line = {
        {"id", 3},
        {"method", "turn/start"},
        {"params", {{"input", json::Value::array({item})}, {"threadId", std::string(thread_id)}}}};
    return {parsed::StdinReply{json::write_text(line)}};
}

std::string goal_reply_text(const turn::LaunchInput&, std::string_view, const json::Value&) { return {}; }

std::optional<types::Goal> goal_from_json(const json::Value&) { return std::nullopt; }

}  // namespace input

}  // namespace morvellan_server::provider::codex
