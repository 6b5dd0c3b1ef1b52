#include "provider/opencode/opencode.h"

#include "provider/probe/locator.h"

namespace morvellan_server::provider::opencode {
namespace {

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value file_paths(const std::vector<types::Attachment>& attachments) {
    json::Value files = json::Value::array();
    for (const auto& attachment : attachments) files.push_back(attachment.path);
    return files;
}

}  // namespace

std::vector<std::string> launch_args(const turn::LaunchInput&) { return {}; }

std::vector<parsed::ParsedEvent> parse_line(const json::Value&, const turn::ParseContext&, std::string_view) {
    return {};
}

std::vector<cli_info::ModelOption> list_models() { return {}; }

void cli_detail(probe::AgentStatus& status) {
    status.signedIn = probe::opencode_path().has_value();
    status.detail = status.signedIn ? "Using the OpenCode CLI — run `opencode auth login` to add providers"
                                    : "OpenCode CLI is not installed";
}

namespace config {

std::optional<json::Value> permission_config(const turn::LaunchInput&) { return std::nullopt; }
std::optional<json::Value> agent_section(const turn::LaunchInput&) { return std::nullopt; }
std::optional<json::Value> write_system_prompt(const turn::LaunchInput&) { return std::nullopt; }
std::optional<json::Value> skills_paths(const turn::LaunchInput&) { return std::nullopt; }
std::optional<json::Value> experimental_todo() { return std::nullopt; }

}  // namespace config

namespace serve {

std::string start_turn(const turn::LaunchInput& input) {
    const auto bin = probe::opencode_path();
    const json::Value request = {
        {"bin", bin ? bin->string() : std::string()},   {"root", input.cwd},
        {"sessionId", optional_text(input.session_id)}, {"model", optional_text(input.model)},
        {"effort", optional_text(input.effort)},        {"text", input.text},
        {"files", file_paths(input.attachments)},       {"compactWindow", input.compact_window},
    };
    return json::write_text(request);
}

std::string send_steer(std::string_view text, const std::vector<types::Attachment>& attachments) {
    const json::Value line = {{"files", file_paths(attachments)}, {"text", std::string(text)}, {"type", "steer"}};
    return json::write_text(line);
}

}  // namespace serve

}  // namespace morvellan_server::provider::opencode
