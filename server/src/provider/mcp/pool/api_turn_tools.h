// The MCP tools offered to a turn of the built-in agent: those of the pool's running servers,
// named for the model, within the tool budget left beside the built-in tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "harness/tools/describe/catalogue.h"
#include "json/value.h"
#include "provider/mcp/mcp_tool.h"

namespace morvellan_server::provider::mcp::pool {

// The most tools one turn is given, built-in and MCP together.
inline constexpr std::size_t kToolLimit = harness::tools::describe::kMaxTools;
// The longest function name a model takes.
inline constexpr std::size_t kMaxToolNameBytes = 64;

// The tools of running, current entries in server name order, then in their listed order; only
// read-only ones when asked; none the server's "disabledTools" names; one per built name; cut to
// the budget beside the catalogue outside plan mode, with the computer tools when the turn offers
// them. Never waits for a start: a server not ready is left out and a sync is started.
std::vector<McpTool> api_turn_tools(bool read_only_only, bool computer_use);

// 128 less the built-in definitions outside plan mode, by the process's computer-use switch; 0
// when there are more.
std::size_t mcp_tool_budget();
// The same for a given definitions value (an array counts its elements; anything else counts 0).
std::size_t mcp_tool_budget(const json::Value& builtin_definitions);

// Each character that is no ASCII letter, digit or "-" becomes one "_".
std::string clean_name_part(std::string_view text);

// "mcp__{server}__{tool}", both cleaned, cut to 64 bytes.
std::string model_tool_name(std::string_view server, std::string_view tool);

}  // namespace morvellan_server::provider::mcp::pool
