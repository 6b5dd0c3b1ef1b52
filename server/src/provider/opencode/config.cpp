#include "provider/opencode/config.h"

#include <utility>

#include "agents/cli_files.h"
#include "logging/log.h"
#include "provider/mcp/clis/clis.h"
#include "provider/opencode/opencode.h"
#include "provider/opencode/version.h"
#include "system/process/command.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::opencode::config {
namespace {

using types::AccessMode;
using types::PermissionKind;

constexpr std::string_view kPromptFile = "system-prompt.md";

std::optional<std::string_view> tool_of(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::Edit: return "edit";
        case PermissionKind::Command: return "bash";
        case PermissionKind::Folder: return "external_directory";
        case PermissionKind::Web: return "webfetch";
        case PermissionKind::Mcp:
        case PermissionKind::Screen: break;
    }
    return std::nullopt;
}

// The model OpenCode lists as `wanted`, or as its part after the first "/".
std::optional<std::string> listed_model(std::string_view wanted, const std::vector<cli_info::ModelOption>& models) {
    const std::size_t slash = wanted.find('/');
    const std::string_view rest = slash == std::string_view::npos ? wanted : wanted.substr(slash + 1);
    for (const auto& model : models)
        if (model.id && (*model.id == wanted || *model.id == rest)) return model.id;
    return std::nullopt;
}

Result<EnvPairs> with_config(EnvPairs env, const std::vector<std::optional<json::Value>>& blocks) {
    std::optional<std::string> text = config_json_text(blocks);
    if (!text) return env;
    const std::size_t room = system::process::kMaxArgString - kConfigVar.size() - 1;
    if (text->size() > room)
        return fail("The OpenCode configuration is too long to hand to the OpenCode CLI (" +
                    std::to_string(text->size()) + " bytes; at most " + std::to_string(room) + ")");
    env.emplace_back(std::string(kConfigVar), std::move(*text));
    return env;
}

}  // namespace

Result<EnvPairs> opencode_launch_env(const turn::LaunchInput& input) {
    return opencode_launch_env(input, launch_major(input));
}

Result<EnvPairs> opencode_launch_env(const turn::LaunchInput& input, std::uint32_t major) {
    if (major >= 2) {
        return with_config({}, {skills_paths(input), agent_section(input), experimental_todo(),
                                mcp::clis::opencode_mcp_config(input.chat_id)});
    }
    EnvPairs env{{"PWD", input.cwd}};
    return with_config(std::move(env), {permission_config(input), agent_section(input), write_system_prompt(input),
                                        mcp::clis::opencode_mcp_config(input.chat_id)});
}

std::optional<std::string> config_json_text(const std::vector<std::optional<json::Value>>& blocks) {
    json::Value merged = json::Value::object();
    for (const auto& block : blocks) {
        if (!block || !block->is_object()) continue;
        for (const auto& [name, value] : block->items()) merged[name] = value;
    }
    if (merged.empty()) return std::nullopt;
    return json::write_text(merged);
}

std::optional<json::Value> permission_config(const turn::LaunchInput& input) {
    json::Value tools = json::Value::object();
    if (input.access_mode == AccessMode::Supervised || input.access_mode == AccessMode::AutoAcceptEdits) {
        tools["edit"] = input.access_mode == AccessMode::Supervised ? "ask" : "allow";
        for (std::string_view tool : {"bash", "webfetch", "websearch", "codesearch", "external_directory", "doom_loop"})
            tools[std::string(tool)] = "ask";
    }
    for (const auto& rules : input.rules) {
        if (!rules.defaultDeny && rules.deny.empty()) continue;
        const auto tool = tool_of(rules.kind);
        if (!tool) continue;
        const std::string name(*tool);
        bool all = rules.defaultDeny;
        for (const auto& pattern : rules.deny) all = all || pattern == "*";
        if (all) {
            tools[name] = "deny";
        } else if (rules.kind == PermissionKind::Command) {
            json::Value patterns = json::Value::object();
            if (auto it = tools.find(name); it != tools.end() && it->is_string()) patterns["*"] = *it;
            for (const auto& pattern : rules.deny) {
                patterns[pattern] = "deny";
                patterns[pattern + " *"] = "deny";
            }
            tools[name] = std::move(patterns);
        }
    }
    if (tools.empty()) return std::nullopt;
    return json::Value{{"permission", std::move(tools)}};
}

std::optional<json::Value> agent_section(const turn::LaunchInput& input) {
    std::vector<cli_info::ModelOption> models;
    for (const auto& agent : input.agents) {
        if (agent.model) {
            models = list_models();
            break;
        }
    }
    json::Value entries = json::Value::object();
    for (const auto& agent : input.agents) {
        if (agent.name == "plan" || agent.name == "build") continue;
        json::Value entry = {
            {"description", agent.description ? *agent.description
                            : agent.title     ? *agent.title
                                              : agent.name},
            {"mode", "subagent"},
            {"prompt", std::string(utf8::trim_space(agent.instructions))},
        };
        if (agent.model)
            if (auto model = listed_model(*agent.model, models)) entry["model"] = *model;
        entries[agent.name] = std::move(entry);
    }
    if (entries.empty()) return std::nullopt;
    return json::Value{{"agent", std::move(entries)}};
}

std::optional<json::Value> write_system_prompt(const turn::LaunchInput& input) {
    if (!input.system_prompt) return std::nullopt;
    auto path = agents::write_cli_agent_file("opencode", input.cwd, kPromptFile, *input.system_prompt);
    if (!path) {
        logging::warn(kLogTarget, "could not write OpenCode's system prompt: " + path.error());
        return std::nullopt;
    }
    return json::Value{{"instructions", json::Value::array({utf8::lossy(path->native())})}};
}

std::optional<json::Value> skills_paths(const turn::LaunchInput& input) {
    if (!input.skills_dir) return std::nullopt;
    return json::Value{{"skills", {{"paths", json::Value::array({*input.skills_dir})}}}};
}

std::optional<json::Value> experimental_todo() { return json::Value{{"experimental", {{"todo", true}}}}; }

}  // namespace morvellan_server::provider::opencode::config
