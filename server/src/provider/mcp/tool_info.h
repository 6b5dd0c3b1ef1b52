// The tools an MCP server lists, and the cache file `mcp-cli-tools.json` that keeps them per
// server identity across launches.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"

namespace morvellan_server::provider::mcp {

struct ToolInfo {
    std::string name;
    std::string description;
    bool operator==(const ToolInfo&) const = default;
};
MV_JSON_RECORD(ToolInfo);

// Server identity text to that server's tools.
using ToolCache = std::map<std::string, std::vector<ToolInfo>>;

// The whole text of the cache file. A key given twice keeps the later list; one bad list fails
// the whole file (the caller then starts with an empty cache).
Result<ToolCache> tool_cache_from_json(std::string_view text);

}  // namespace morvellan_server::provider::mcp
