// The MCP tools offered to one turn of the built-in agent.
#pragma once

#include <vector>

#include "provider/mcp/mcp_tool.h"

namespace morvellan_server::provider::mcp::pool {

// The tools of the running MCP servers; read-only ones only when asked (plan mode). None while the
// pool runs no server.
std::vector<McpTool> api_turn_tools(bool read_only_only);

}  // namespace morvellan_server::provider::mcp::pool
