// The MCP server pool and the local relay. Until they are built, starting keeps only the
// configuration folder for the MCP code and starts no thread.
#pragma once

#include <filesystem>

namespace morvellan_server::provider::mcp::pool {

// Keeps the configuration folder for the MCP code (the first one stays).
void start(std::filesystem::path config_folder);

}  // namespace morvellan_server::provider::mcp::pool
