// The plugins' PreToolUse and PostToolUse hooks around one tool call of the built-in agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value_fwd.h"
#include "types/agent_hook.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::calls {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::agent::calls";

// Whether the hook applies to the tool: always without a matcher, else when "^(?:matcher)$"
// (RE2, so linear whatever a plugin wrote) matches the whole name. A matcher that does not compile
// applies to no name and is logged.
bool hook_applies(const types::AgentHook& hook, std::string_view tool);

// Runs, one after another in list order, the turn's hooks of the event (preToolUse or postToolUse)
// that apply to the tool, with the payload {session_id, cwd, tool_name, tool_input,
// hook_event_name, and tool_response for postToolUse}; the first refusal ends the walk and is the
// answer. Nothing when no hook refuses.
std::optional<std::string> run_tool_hooks(const turn::AgentTurn& turn, types::HookEvent event, std::string_view name,
                                          const json::Value& arguments,
                                          const std::optional<std::string_view>& output = std::nullopt);

}  // namespace morvellan_server::harness::agent::calls
