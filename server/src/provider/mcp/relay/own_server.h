// The program's own MCP server "morvellan", answered in-process for the agents of one chat: it
// offers the one tool request_secret and keeps no state of its own.
#pragma once

#include <string_view>

#include "json/value.h"
#include "provider/mcp/relay/handlers.h"
#include "result.h"

namespace morvellan_server::provider::mcp::relay {

inline constexpr std::string_view kOwnServerName = "morvellan";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The JSON-RPC result for the method, or the error text the relay sends with code -32603. A
// "tools/call" goes to the registered SecretRequestHandler, "Morvellan is still starting" before
// it is registered; a tool that fails is still a result, with "isError" true.
Result<json::Value> own_server_answer(std::string_view chat, std::string_view method, const json::Value& params,
                                      const CancelCheck& cancelled);

// {"content":[{"text":…,"type":"text"}],"isError":…}
json::Value tool_result(const ToolOutput& output);

}  // namespace morvellan_server::provider::mcp::relay
