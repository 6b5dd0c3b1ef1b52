// The single MCP file of older versions: {"mcpServers": {name: server, …}}.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/declare.h"
#include "provider/mcp/config/server.h"
#include "result.h"

namespace morvellan_server::provider::mcp {

struct LegacyServersFile {
    std::map<std::string, config::McpServer> mcpServers;
};
MV_JSON_RECORD(LegacyServersFile);

// The servers by name; the whole text must be that one object, blanks may follow.
Result<std::map<std::string, config::McpServer>> legacy_servers_file_from_json(std::string_view text);

}  // namespace morvellan_server::provider::mcp
