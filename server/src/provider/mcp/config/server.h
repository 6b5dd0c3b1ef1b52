// One MCP server the user configured: a local program over standard input and output, or a
// streamable-HTTP endpoint, with what to pass to it and whether it is switched off or shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"

namespace morvellan_server::provider::mcp::config {

struct McpServer {
    std::optional<std::string> command;
    std::vector<std::string> args;
    // Values are secret: empty in files and listings, filled in only for the launch copy.
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;
    bool disabled = false;
    std::vector<std::string> disabledTools;
    bool share = false;  // offered to the agent CLIs as well
    bool operator==(const McpServer&) const = default;
};
// Written with only the members that differ from their defaults.
MV_JSON_RECORD(McpServer);

// The whole text of one server file: null for no server, else one server.
Result<std::optional<McpServer>> server_from_file_text(std::string_view text);

}  // namespace morvellan_server::provider::mcp::config
