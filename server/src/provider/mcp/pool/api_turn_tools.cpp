#include "provider/mcp/pool/api_turn_tools.h"

namespace morvellan_server::provider::mcp::pool {

// The pool starts no server yet, so it has no tool to offer.
std::vector<McpTool> api_turn_tools(bool) { return {}; }

}  // namespace morvellan_server::provider::mcp::pool
