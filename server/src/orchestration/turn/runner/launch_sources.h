// What the launch reads of the agent layer's prompts. The guidance answers none until the layer
// that owns it lands; the custom system prompt is already the user's text for the kind.
#pragma once

#include <optional>
#include <string>

#include "settings/settings.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::turn::runner {

// None when missing or empty.
std::optional<std::string> agent_guidance(const settings::Settings& settings, types::AgentKind kind);
std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind);

}  // namespace morvellan_server::orchestration::turn::runner
