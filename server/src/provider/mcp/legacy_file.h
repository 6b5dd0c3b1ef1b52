// The single MCP file of older versions: {"mcpServers": {name: server, …}}, each server kept as
// the JSON it is (a value the server reader refuses is still moved out, to be kept aside there).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "json/declare.h"
#include "json/value.h"
#include "result.h"

namespace morvellan_server::provider::mcp {

struct LegacyServersFile {
    std::map<std::string, json::OrderedValue> mcpServers;
};
MV_JSON_RECORD(LegacyServersFile);

// The servers by name (none without "mcpServers"); the whole text must be that one object,
// blanks may follow.
Result<std::map<std::string, json::OrderedValue>> legacy_servers_file_from_json(std::string_view text);

}  // namespace morvellan_server::provider::mcp
