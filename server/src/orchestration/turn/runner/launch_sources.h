// What the launch reads of the custom agents and the agent layer's prompts.
// Each answers its none-case (no agents, no guidance) until the layer that owns it
// lands; the custom system prompt is already the user's text for the kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "settings/settings.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::turn::runner {

std::vector<agents::CustomAgent> list_agents(const std::optional<std::string>& project_id);
// None when missing or empty.
std::optional<std::string> agent_guidance(const settings::Settings& settings, types::AgentKind kind);
std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind);

}  // namespace morvellan_server::orchestration::turn::runner
