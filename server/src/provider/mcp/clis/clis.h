// Stand-in for the MCP configuration of each CLI until the relay and server pool land: no
// arguments and no section, as when the relay does not run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::mcp::clis {

// The MCP arguments of a claude or codex launch; none here.
std::vector<std::string> mcp_launch_args(types::AgentKind kind, std::string_view project_folder,
                                         std::string_view chat_id);
// The "mcp" section of the OpenCode configuration; none here.
std::optional<json::Value> opencode_mcp_config(std::string_view chat_id);

}  // namespace morvellan_server::provider::mcp::clis
