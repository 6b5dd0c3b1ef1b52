// A new agent file in the global agents folder, from the template.
#pragma once

#include <string>
#include <string_view>

#include "agents/registry.h"
#include "result.h"

namespace morvellan_server::agents {

inline constexpr std::string_view kBadAgentName = "Use letters and digits joined by - or _, starting with a letter";
inline constexpr std::string_view kAgentExists = "There is already an agent named ";

// The template's text for an agent of that name.
std::string agent_template(std::string_view name);

// Writes `name`.md in the registry's folder, whole or not at all: the text goes to a temporary
// beside it, which takes the name only while no entry holds it, so an existing file (or link) is
// never touched. kBadAgentName for a name that breaks the rule, kAgentExists and the name for one
// taken, otherwise the system's text. The list learns of the file through the folder's watcher.
Status create_agent_file(const AgentRegistry& registry, std::string_view name);

}  // namespace morvellan_server::agents
