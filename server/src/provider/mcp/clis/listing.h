// The CLIs' MCP servers as the user sees them: both CLIs' listings with every server's status, a
// server probed again, and one adopted into the application's own server list.
#pragma once

#include <string_view>
#include <vector>

#include "provider/mcp/clis/records.h"
#include "result.h"
#include "types/project.h"

namespace morvellan_server::provider::mcp::clis {

// Claude Code's listing, then Codex's, always both, each with its servers in reading order and
// their statuses (uncached servers start their probes and show "listing"). Never waits for a
// server.
std::vector<CliMcpListing> list_cli_servers(const std::vector<types::Project>& projects);

// Forgets what the cache holds for the identity and starts its probe again through the entries
// that have it. A probe that still runs is left to finish: its outcome is as fresh, and a second
// one would start the server twice at once. A key no entry has starts nothing.
void refresh_cli_server(std::string_view key, const std::vector<types::Project>& projects);

// Saves the first entry with the identity into the application's list under its name, switched
// on. "That server is no longer in the CLI's config", "The CLI has not approved this project's
// server", "Morvellan already has a server named {name}", or the save's own failure.
Status enable_cli_server(std::string_view key, const std::vector<types::Project>& projects);

}  // namespace morvellan_server::provider::mcp::clis
