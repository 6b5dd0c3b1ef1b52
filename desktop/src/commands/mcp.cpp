#include "commands/mcp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_table/handler.h"
#include "provider/mcp/config/server.h"
#include "provider/mcp/config/server_list.h"
#include "provider/mcp/pool/api_turn_tools.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace mcp_config = morvellan_server::provider::mcp::config;
using command_table::arg;
using command_table::handler;

namespace {

// The entries are written by their own writer: their server members sit flat between the others.
void list_servers(command_table::Call& call) {
    std::string text = "[";
    for (const mcp_config::McpServerEntry& entry : mcp_config::list_servers()) {
        if (text.size() > 1) text += ',';
        text += mcp_config::entry_json_text(entry);
    }
    call.resolver.resolve(text + "]");
}

}  // namespace

ms::Status register_mcp_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("list_mcp_servers", list_servers));
    MV_TRY(table.set_body(
        "save_mcp_server",
        handler(arg<std::string>("name"), arg<std::optional<std::string>>("previous"),
                arg<mcp_config::McpServer>("server"),
                [](const std::string& name, const std::optional<std::string>& previous,
                   const mcp_config::McpServer& server) { return mcp_config::save_server(name, previous, server); })));
    MV_TRY(table.set_body("remove_mcp_server", handler(arg<std::string>("name"), [](const std::string& name) {
                              return mcp_config::remove_server(name);
                          })));
    MV_TRY(table.set_body("restart_mcp_server", handler(arg<std::string>("name"), [](const std::string& name) {
                              return mcp_config::restart_server(name);
                          })));
    return table.set_body("mcp_tool_budget", handler([] {
                              return static_cast<std::uint64_t>(ms::provider::mcp::pool::mcp_tool_budget());
                          }));
}

}  // namespace morvellan::commands
