#include "provider/mcp/clis/clis.h"

namespace morvellan_server::provider::mcp::clis {

std::vector<std::string> mcp_launch_args(types::AgentKind, std::string_view, std::string_view) { return {}; }

std::optional<json::Value> opencode_mcp_config(std::string_view) { return std::nullopt; }

}  // namespace morvellan_server::provider::mcp::clis
