// Listing both CLIs' servers and probing one again.
#include "provider/mcp/clis/listing.h"

#include <string>
#include <variant>

#include "provider/mcp/clis/entries.h"
#include "provider/mcp/clis/status.h"
#include "provider/mcp/clis/tool_cache.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/identity.h"

namespace morvellan_server::provider::mcp::clis {

std::vector<CliMcpListing> list_cli_servers(const std::vector<types::Project>& projects) {
    const std::filesystem::path claude_file = claude_user_file();
    const std::filesystem::path codex_file = codex_user_config();
    const config::NamedServers shared = config::shared_servers(config::load_servers());
    const std::vector<ScannedConfig> scans = {
        {types::AgentKind::Claude, claude_file, claude_entries(claude_file, projects)},
        {types::AgentKind::Codex, codex_file, codex_entries(codex_file, projects)},
    };
    return listing_from_scan(scans, [&shared](const CliMcpEntry& entry) { return server_status(entry, shared); });
}

void refresh_cli_server(std::string_view key, const std::vector<types::Project>& projects) {
    {
        ToolCacheGuard guard = lock_tool_cache();
        auto found = guard.cache.find(std::string(key));
        if (found != guard.cache.end() && !std::holds_alternative<ProbeRunning>(found->second))
            guard.cache.erase(found);
    }
    for (const CliMcpEntry& entry : all_cli_entries(projects)) {
        if (config::server_identity(entry.server) == key) (void)server_status(entry, {});
    }
}

}  // namespace morvellan_server::provider::mcp::clis
