// The OpenCode configuration handed over in OPENCODE_CONFIG_CONTENT, built from blocks that each
// give one top-level member: the run form (major 1 and below) carries tool permissions and the
// system prompt file, the bridge form the skills folder and the todo switch; both the custom
// agents and the MCP server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/turn/launch_input.h"
#include "result.h"

namespace morvellan_server::provider::opencode::config {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::opencode::config";
inline constexpr std::string_view kConfigVar = "OPENCODE_CONFIG_CONTENT";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The run form: PWD, then the configuration of the permission, agent, instructions and mcp blocks.
// The bridge form: the configuration of the skills, agent, experimental and mcp blocks. Fails when
// the configuration would not fit in one environment string.
Result<EnvPairs> opencode_launch_env(const turn::LaunchInput& input);
// The same for a given major version.
Result<EnvPairs> opencode_launch_env(const turn::LaunchInput& input, std::uint32_t major);

// The object blocks merged (a later member of the same name wins; absent and non-object blocks
// skipped) as compact text with members in name order; none when nothing is left.
std::optional<std::string> config_json_text(const std::vector<std::optional<json::Value>>& blocks);

// {"permission": …}: the access mode's defaults, then the deny rules; none when nothing is set.
std::optional<json::Value> permission_config(const turn::LaunchInput& input);
// {"agent": …}: the custom agents other than "plan" and "build" as subagents, their models matched
// against `opencode models` (run only when some agent names one).
std::optional<json::Value> agent_section(const turn::LaunchInput& input);
// {"instructions": [path]} after writing the system prompt into system-prompt.md of the launch
// folder; none without a prompt, or (with a warning) when it cannot be written.
std::optional<json::Value> write_system_prompt(const turn::LaunchInput& input);
// {"skills": {"paths": [folder]}}; none without a skills folder.
std::optional<json::Value> skills_paths(const turn::LaunchInput& input);
// {"experimental": {"todo": true}}.
std::optional<json::Value> experimental_todo();

}  // namespace morvellan_server::provider::opencode::config
