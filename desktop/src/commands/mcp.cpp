#include "commands/mcp.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table/handler.h"
#include "command_table/path_text.h"
#include "commands/support/open_listed.h"
#include "provider/mcp/clis/entries.h"
#include "provider/mcp/clis/listing.h"
#include "provider/mcp/config/server.h"
#include "provider/mcp/config/server_list.h"
#include "provider/mcp/pool/api_turn_tools.h"
#include "server.h"
#include "types/project.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace mcp_config = morvellan_server::provider::mcp::config;
namespace clis = morvellan_server::provider::mcp::clis;
using command_table::arg;
using command_table::handler;
using command_table::state;
using ServerPtr = std::shared_ptr<ms::Server>;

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

auto server() { return state<ms::Server>("server"); }

std::vector<ms::types::Project> projects(const ms::Server& server) { return server.store->read_settings().projects; }

// Only a file the MCP code knows: the path comes from the page, and an editor opens anything.
// A relative path would name a file in whatever folder the application runs in.
ms::Status open_mcp_config(const command_table::AppHandle& app, const ms::Server& server, const std::string& path) {
    constexpr std::string_view kNotAConfig = "That is not an MCP config file";
    const std::filesystem::path file(path);
    if (!file.is_absolute() || !clis::is_mcp_config_path(file, projects(server)))
        return ms::fail(std::string(kNotAConfig));
    return support::open_listed_file(app, path, kNotAConfig);
}

}  // namespace

ms::Status register_mcp_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("list_mcp_servers", list_servers));
    MV_TRY(table.set_body("save_mcp_server",
                          handler(arg<std::string>("name"), arg<std::optional<std::string>>("previous"),
                                  arg<command_table::McpServerArg>("server"),
                                  [](const std::string& name, const std::optional<std::string>& previous,
                                     const command_table::McpServerArg& server) {
                                      return mcp_config::save_server(name, previous, server.server);
                                  })));
    MV_TRY(table.set_body("remove_mcp_server", handler(arg<std::string>("name"), [](const std::string& name) {
                              return mcp_config::remove_server(name);
                          })));
    MV_TRY(table.set_body("restart_mcp_server", handler(arg<std::string>("name"), [](const std::string& name) {
                              return mcp_config::restart_server(name);
                          })));
    MV_TRY(table.set_body("mcp_tool_budget", handler([] {
                              return static_cast<std::uint64_t>(ms::provider::mcp::pool::mcp_tool_budget());
                          })));
    MV_TRY(table.set_body("list_cli_mcp_servers",
                          handler(server(), [](const ServerPtr& s) { return clis::list_cli_servers(projects(*s)); })));
    MV_TRY(table.set_body("refresh_cli_mcp_server",
                          handler(server(), arg<std::string>("key"), [](const ServerPtr& s, const std::string& key) {
                              s->refresh_cli_mcp_server(key, projects(*s));
                          })));
    MV_TRY(table.set_body("enable_cli_mcp_server",
                          handler(server(), arg<std::string>("key"), [](const ServerPtr& s, const std::string& key) {
                              return s->enable_cli_mcp_server(key, projects(*s));
                          })));
    return table.set_body(
        "open_mcp_config",
        handler(command_table::app(), server(), arg<command_table::PathText>("path"),
                [](const command_table::AppHandle& app, const ServerPtr& s, const command_table::PathText& path) {
                    return open_mcp_config(app, *s, path.text);
                }));
}

}  // namespace morvellan::commands
