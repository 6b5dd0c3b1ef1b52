// The agents a chat may use: the global ones, with its project's when it has one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "settings/settings.h"

namespace morvellan_server::agents {

// agents_with_project for the project of that id in the settings; the global list alone without an
// id or for an id the settings do not know. Never fails.
std::vector<CustomAgent> list_agents(const settings::Settings& settings, const AgentRegistry& registry,
                                     const std::optional<std::string>& project_id);

}  // namespace morvellan_server::agents
