#include "provider/api/turn/turn.h"

#include <algorithm>
#include <utility>

#include "folders.h"
#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "json/codec.h"
#include "provider/api/config/models.h"
#include "provider/api/config/provider_list.h"
#include "provider/api/config/resolve.h"
#include "provider/mcp/pool/api_turn_tools.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/message_text.h"
#include "types/access_mode.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::api::turn {
namespace {

bool is_compact(std::string_view text) { return utf8::trim_space(text) == "/compact"; }

std::string error_line(std::string text) { return json::write_text(json::Value{{"error", std::move(text)}}); }

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value reply_id(const json::Value& reply_key) {
    if (reply_key.is_object())
        if (auto it = reply_key.find("id"); it != reply_key.end()) return *it;
    return nullptr;
}

// A vision model only when one is named apart from the chat's own and it resolves.
std::optional<json::Value> vision_of(const provider::turn::LaunchInput& input,
                                     const std::optional<std::string>& model) {
    if (!input.vision_model || input.vision_model == model) return std::nullopt;
    auto resolved = config::resolve_model(input.vision_model);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

}  // namespace

std::vector<std::string> bridge_args() { return {"--api-bridge"}; }

json::Value images_to_json(const std::vector<ImageIn>& images) { return json::to_value(images); }

std::string request_line(const provider::turn::LaunchInput& input, json::Value connection,
                         const std::optional<json::Value>& vision, const std::vector<mcp::McpTool>& tools,
                         bool computer_use) {
    json::Value line = std::move(connection);
    const std::string sessions = (morvellan_server::folders().data / "api-sessions").string();
    json::Value hooks = json::Value::array();
    for (const auto& hook : input.hooks)
        if (hook.event == types::HookEvent::PreToolUse || hook.event == types::HookEvent::PostToolUse)
            hooks.push_back(json::to_value(hook));
    line["root"] = input.cwd;
    line["sessionsDir"] = sessions;
    line["sessionId"] = text_or_null(input.session_id);
    line["text"] = provider::turn::text_with_attachments(input.text, input.attachments);
    line["images"] = images_to_json(input.images);
    line["imagesOk"] = !vision.has_value();
    line["vision"] = vision ? *vision : json::Value();
    line["mode"] = std::string(types::text(input.access_mode));
    line["plan"] = input.plan_mode;
    line["effort"] = text_or_null(input.effort);
    line["compactWindow"] = input.compact_window;
    line["instructions"] = text_or_null(input.system_prompt);
    line["command"] = input.attachments.empty() && is_compact(input.text) ? json::Value("compact") : json::Value();
    line["mcpTools"] = json::to_value(tools);
    line["hooks"] = std::move(hooks);
    line["computerUse"] = computer_use;
    return json::write_text(line);
}

std::string start_turn(const provider::turn::LaunchInput& input) {
    const std::optional<std::string> model = input.model ? input.model : config::default_model();
    std::optional<json::Value> vision = vision_of(input, model);
    auto connection = config::resolve_model(model);
    if (!connection) return error_line(connection.error());
    // The bridge keeps its sessions there and reads the path as UTF-8 text.
    const std::string data = morvellan_server::folders().data.string();
    if (!utf8::is_valid(data))
        return error_line("The data folder's path is not UTF-8 text, so the API agent cannot keep its sessions: " +
                          utf8::lossy(data));
    // Read once, so the MCP budget and the bridge's catalogue count the same tools however the
    // setting changes while the turn runs.
    const bool computer_use = harness::tools::computer_use_switch::computer_use_enabled();
    return request_line(input, std::move(*connection), vision, mcp::pool::api_turn_tools(input.plan_mode, computer_use),
                        computer_use);
}

std::string send_input(std::string_view text, const std::vector<ImageIn>& images) {
    if (images.empty() && is_compact(text)) return json::write_text(json::Value{{"type", "compact"}});
    const json::Value line = {{"images", images_to_json(images)}, {"text", std::string(text)}, {"type", "steer"}};
    return json::write_text(line);
}

std::string answer_request(const json::Value& reply_key, bool allow, const types::Answers& answers) {
    json::Value given = json::Value::object();
    for (const auto& [question, texts] : answers) given[question] = texts;
    const json::Value line = {
        {"allow", allow}, {"answers", std::move(given)}, {"id", reply_id(reply_key)}, {"type", "reply"}};
    return json::write_text(line);
}

std::string reply_tool_output(const json::Value& id, bool failed, std::string_view output) {
    const json::Value line = {{"error", failed}, {"id", id}, {"output", std::string(output)}, {"type", "reply"}};
    return json::write_text(line);
}

std::string set_compact_window(std::uint64_t window) {
    return json::write_text(json::Value{{"type", "compactWindow"}, {"window", window}});
}

std::optional<std::string> redact(std::string_view line) {
    if (auto shown = provider::turn::redact_members(line, {"apiKey", "headers"})) return shown;
    // A line deeper than the reader takes is not shown when it may hold them.
    if (json::parse_ordered(line)) return std::nullopt;
    if (line.find("\"apiKey\"") == std::string_view::npos && line.find("\"headers\"") == std::string_view::npos)
        return std::nullopt;
    return std::string("[redacted]");
}

void probe_providers(const std::vector<config::ApiProvider>& providers, probe::AgentStatus& status) {
    status.installed = false;
    status.signedIn = false;
    if (providers.empty()) {
        status.detail = "Add a provider in Settings → API Providers";
        return;
    }
    const auto on = std::count_if(providers.begin(), providers.end(), [](const auto& p) { return p.enabled; });
    if (on == 0) {
        status.detail = "Every API provider is turned off";
        return;
    }
    status.installed = true;
    status.signedIn = true;
    status.detail = on == 1 ? "1 provider" : std::to_string(on) + " providers";
}

void probe(probe::AgentStatus& status) { probe_providers(config::read_providers(), status); }

}  // namespace morvellan_server::provider::api::turn
