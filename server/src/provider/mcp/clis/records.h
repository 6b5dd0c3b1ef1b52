// What the agent CLIs' own configuration files say about MCP servers: one record per server found,
// with where it was found and whether the CLI would start it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "json/declare.h"
#include "provider/mcp/config/server.h"

namespace morvellan_server::provider::mcp::clis {

// One MCP server of a CLI's configuration.
struct CliMcpEntry {
    std::string name;  // the key the configuration holds it under
    std::filesystem::path file;
    config::McpServer server;            // as read; `disabled` is the CLI's own switch
    std::optional<std::string> project;  // the project's name; none for the user scope
    std::string scope;                   // "user", "local" or "project"
    bool approved = false;               // whether the CLI would start it at all
    bool operator==(const CliMcpEntry&) const = default;
};

}  // namespace morvellan_server::provider::mcp::clis
