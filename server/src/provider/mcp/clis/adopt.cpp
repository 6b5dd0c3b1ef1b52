// Adopting a CLI's server into the application's own list.
#include <optional>
#include <string>

#include "provider/mcp/clis/entries.h"
#include "provider/mcp/clis/listing.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/identity.h"
#include "provider/mcp/config/server_list.h"

namespace morvellan_server::provider::mcp::clis {

Status enable_cli_server(std::string_view key, const std::vector<types::Project>& projects) {
    const std::vector<CliMcpEntry> entries = all_cli_entries(projects);
    const CliMcpEntry* chosen = nullptr;
    for (const CliMcpEntry& entry : entries) {
        if (config::server_identity(entry.server) == key) {
            chosen = &entry;
            break;
        }
    }
    if (!chosen) return fail("That server is no longer in the CLI's config");
    if (!chosen->approved) return fail("The CLI has not approved this project's server");
    // The stored list by name: the live listing would start a pool sync for nothing.
    if (config::load_servers().contains(chosen->name))
        return fail("Morvellan already has a server named " + chosen->name);
    config::McpServer server = chosen->server;
    server.disabled = false;
    return config::save_server(chosen->name, std::nullopt, server);
}

}  // namespace morvellan_server::provider::mcp::clis
