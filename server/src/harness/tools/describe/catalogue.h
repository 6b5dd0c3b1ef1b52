// The built-in tools offered to the model: names, descriptions and argument schemas.
#pragma once

#include <string>

#include "json/value.h"

namespace morvellan_server::harness::tools::describe {

// The most tools a request may offer; MCP tools get what the catalogue leaves.
inline constexpr std::size_t kMaxTools = 128;

// {"type":"function","function":{"name","description","parameters"}}, the parameters placed as given.
json::Value tool_definition(const std::string& name, const std::string& description, json::Value parameters);

// The parameters schema of request_secret, also offered by the program's own MCP server.
json::Value request_secret_tool();
// The description of request_secret, shared with the program's own MCP server.
const std::string& request_secret_description();

// The catalogue for one turn, always an array: 9 tools in plan mode; else 14, or 20 with the
// computer tools.
json::Value tool_definitions(bool plan, bool computer_use);
// The same with the process's computer-use switch (read only outside plan mode).
json::Value tool_definitions(bool plan);

// How many MCP tools fit beside the catalogue built outside plan mode: 128 less its size, never below 0.
std::size_t mcp_tool_budget();

}  // namespace morvellan_server::harness::tools::describe
