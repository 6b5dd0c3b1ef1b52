// A tool call of the built-in agent on a pool server, answered as the agent loop takes it, and
// the one-off listing of a server's tools for the CLIs' tool cache.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/mcp/config/server.h"
#include "provider/mcp/pool/client.h"
#include "provider/mcp/tool_info.h"
#include "result.h"

namespace morvellan_server::provider::mcp::pool {

// The error mark and the text the agent sees.
using ToolOutput = std::pair<bool, std::string>;

// Runs "tools/call" on the server's entry with a 600 s limit. A server that ended is started again
// once and the call sent once more, unless the turn was stopped; no lock is held while it waits.
ToolOutput call_tool(std::string_view server, std::string_view tool, const json::Value& arguments,
                     const CancelCheck& cancelled);

// The text and mark of a "tools/call" result: its content items' texts joined by line feeds, else
// its structured content as compact JSON; the mark is a boolean "isError".
ToolOutput tool_output(const json::Value& result);

// Starts a client of its own for the record (secrets filled in by the caller), lists its tools and
// ends it, its process tree included; the pool is not touched. The start limit is kStartLimit
// unless given.
Result<std::vector<ToolInfo>> list_tools_once(const config::McpServer& server);
Result<std::vector<ToolInfo>> list_tools_once(const config::McpServer& server, std::chrono::nanoseconds start_limit);

}  // namespace morvellan_server::provider::mcp::pool
