#include "provider/mcp/pool/entry.h"

namespace morvellan_server::provider::mcp::pool {

Result<std::shared_ptr<McpClient>> client_for(PoolEntry& entry) {
    std::lock_guard guard(entry.lock);
    if (auto* running = std::get_if<Running>(&entry.state)) {
        if (running->client->transport->usable()) return running->client;
        // Let go of it here; its transport ends once no request holds it any longer.
        entry.state = NotStarted{};
    }
    if (auto* failed = std::get_if<Failed>(&entry.state)) return fail(failed->error);
    Result<std::unique_ptr<McpClient>> started = connect(entry.config, entry.subscribers, entry.start_limit);
    if (!started) {
        entry.state = Failed{started.error()};
        return fail(started.error());
    }
    std::shared_ptr<McpClient> client = std::move(*started);
    entry.state = Running{client};
    return client;
}

std::optional<std::pair<std::string, std::shared_ptr<McpClient>>> start_worker(std::string name,
                                                                               std::shared_ptr<PoolEntry> entry) {
    Result<std::shared_ptr<McpClient>> client = client_for(*entry);
    if (!client) return std::nullopt;
    return std::make_pair(std::move(name), std::move(*client));
}

}  // namespace morvellan_server::provider::mcp::pool
