// One configured server in the pool: its launch copy, its notification receivers, and its client
// state, started on first use and started again when its transport has gone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "provider/mcp/config/server.h"
#include "provider/mcp/pool/client.h"
#include "provider/mcp/pool/subscribers.h"
#include "result.h"

namespace morvellan_server::provider::mcp::pool {

struct NotStarted {};
struct Running {
    std::shared_ptr<McpClient> client;
};
struct Failed {
    std::string error;
};
using EntryState = std::variant<NotStarted, Running, Failed>;

struct PoolEntry {
    explicit PoolEntry(config::McpServer launch_copy)
        : config(std::move(launch_copy)), subscribers(std::make_shared<NotificationSubscribers>()) {}

    const config::McpServer config;
    const std::shared_ptr<NotificationSubscribers> subscribers;
    std::mutex lock;  // held through a whole start, handshake and listing included
    EntryState state;
    std::chrono::nanoseconds start_limit = kStartLimit;  // shortened by tests
};

// The running client; a gone one is replaced in the same call; a failed start is remembered and
// returned without starting anything.
Result<std::shared_ptr<McpClient>> client_for(PoolEntry& entry);

// The pool start's worker for one server: its name and client when the client is there.
std::optional<std::pair<std::string, std::shared_ptr<McpClient>>> start_worker(std::string name,
                                                                               std::shared_ptr<PoolEntry> entry);

}  // namespace morvellan_server::provider::mcp::pool
