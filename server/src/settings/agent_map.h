// Maps keyed by agent kind with text values (agent paths, system prompts, default models).
#pragma once

#include <map>
#include <string>

#include "json/declare.h"
#include "types/agent_kind.h"

namespace morvellan_server::settings {

using AgentMap = std::map<types::AgentKind, std::string>;

// An object whose names are agent kinds ("gemini" names antigravity) and whose values are texts.
// A kind given again, under either name, replaces the earlier text.
bool deserialize_agent_map(json::Reader& reader, AgentMap& out);

}  // namespace morvellan_server::settings
