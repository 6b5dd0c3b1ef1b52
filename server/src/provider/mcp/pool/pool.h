// The process-wide pool of MCP clients, one entry per enabled server of the application's list,
// kept in step with the server files by syncs that run on threads of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "provider/mcp/pool/client.h"
#include "provider/mcp/pool/entry.h"

namespace morvellan_server::provider::mcp::pool {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::pool";

using PoolMap = std::map<std::string, std::shared_ptr<PoolEntry>>;

// The held pool lock and the map it guards. Order: the MCP config lock, then this, then an entry
// lock, a subscriber lock or the key store's lock; never the other way.
struct PoolGuard {
    std::unique_lock<std::mutex> lock;
    PoolMap& map;
};
PoolGuard lock_pool();

// Keeps the configuration folder for the MCP code (the first one stays), starts a sync, and starts
// the local relay (once per process).
void start(std::filesystem::path config_folder);

// Drops the entries of servers gone, disabled or changed, adds the missing ones, and starts every
// entry at once, one worker each, outside the pool lock. The servers that have a client.
std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> sync();
// sync, its list dropped.
void sync_thread();
// sync_thread on a thread of its own; returns at once.
void spawn_sync();
// True once no sync started by spawn_sync runs any longer; false after the bound.
bool wait_for_syncs(std::chrono::nanoseconds bound);

}  // namespace morvellan_server::provider::mcp::pool
