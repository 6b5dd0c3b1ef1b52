// One MCP tool offered to the built-in agent loop, as the API bridge request carries it.
#pragma once

#include <string>

#include "json/declare.h"
#include "json/value.h"

namespace morvellan_server::provider::mcp {

struct McpTool {
    std::string name;  // the function name the model sees and calls
    std::string server;
    std::string tool;  // the tool's own name on its server
    std::string description;
    json::Value parameters;  // the tool's argument schema, passed on unchanged (null included)
    bool readOnly = false;
    // The six members as a JSON object, written in name order like every built value.
    json::Value to_value() const;
    bool operator==(const McpTool&) const = default;
};
MV_JSON_RECORD(McpTool);

}  // namespace morvellan_server::provider::mcp
