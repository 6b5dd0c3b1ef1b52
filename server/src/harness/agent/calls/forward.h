// Tool calls the application carries out: its shell commands, jobs and secret requests as calls
// of its own MCP server "morvellan", and the tools of the MCP servers it keeps running.
#pragma once

#include <string_view>

#include "harness/agent/calls/records.h"
#include "json/value_fwd.h"
#include "provider/mcp/mcp_tool.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::calls {

inline constexpr std::string_view kOwnServer = "morvellan";
inline constexpr std::string_view kEndedBeforeTool = "The turn ended before the tool finished";
inline constexpr std::string_view kEndedBeforeUser = "The turn ended before the user answered";

// Writes "api.mcp_call" {id, server "morvellan", tool, arguments} and waits for the reply with the
// call's id: its `output` when a text (else empty), failed exactly when its `error` is true. When
// the input ends first: `ended` as a failure.
ToolResult forward_to_app(turn::AgentTurn& turn, std::string_view id, std::string_view tool,
                          const json::Value& arguments, std::string_view ended);

// An MCP tool's call: asked for (every one, read-only or not), then forwarded under the entry's
// own server and tool names; a refusal gives the denial text.
ToolResult call_mcp_tool(turn::AgentTurn& turn, std::string_view id, const provider::mcp::McpTool& entry,
                         const json::Value& arguments);

}  // namespace morvellan_server::harness::agent::calls
