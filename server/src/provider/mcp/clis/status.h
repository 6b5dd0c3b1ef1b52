// The status of one server of a CLI's configuration, and the probe that lists an approved,
// enabled server's tools once, on a thread of its own, into the tool cache.
#pragma once

#include <chrono>
#include <string>

#include "provider/mcp/clis/records.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/config/server.h"

namespace morvellan_server::provider::mcp::clis {

// The entry as the listing shows it: its status from the tool cache, and "relayed" when it is
// enabled, approved, the relay runs and a shared server is the same launch. An approved, enabled
// server that the cache does not know gets a running entry and a probe, both under the cache's
// lock, so one identity is probed at most once at a time; the others never touch the cache.
// Never waits for a server.
CliMcpServer server_status(const CliMcpEntry& entry, const config::NamedServers& shared);

// Lists the server's tools (starting its program or opening its URL, and ending it, its process
// tree included, within the probe limit) and stores the outcome under the key, then writes the
// cache file, holding the cache's lock for both.
void probe_thread(const config::McpServer& server, const std::string& key);

// How long a probe's start and each of its listings may take: the MCP client's start limit unless
// a test shortens it.
std::chrono::nanoseconds probe_limit();
void set_probe_limit(std::chrono::nanoseconds limit);

// True once no probe runs any longer; false after the bound. For tests.
bool wait_for_probes(std::chrono::nanoseconds bound);

}  // namespace morvellan_server::provider::mcp::clis
