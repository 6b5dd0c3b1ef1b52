// The MCP server list commands: listing, saving, removing and restarting the application's
// servers, and the tool budget left for MCP tools.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_mcp_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
