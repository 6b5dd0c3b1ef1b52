#include "provider/mcp/pool/pool.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "logging/thread.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/relay/relay.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

struct Pool {
    std::mutex lock;
    PoolMap map;
};

// Never destroyed: detached syncs and the threads of relayed requests may outlive main.
Pool& the_pool() {
    static Pool* const pool = new Pool;
    return *pool;
}

// Syncs in flight, so a caller can tell when the background work has settled.
struct SyncCount {
    std::mutex lock;
    std::condition_variable idle;
    int running = 0;
};

SyncCount& sync_count() {
    static SyncCount* const count = new SyncCount;
    return *count;
}

void sync_ended() {
    SyncCount& count = sync_count();
    {
        std::lock_guard guard(count.lock);
        --count.running;
    }
    count.idle.notify_all();
}

}  // namespace

PoolGuard lock_pool() {
    Pool& pool = the_pool();
    return PoolGuard{std::unique_lock(pool.lock), pool.map};
}

void start(std::filesystem::path config_folder) {
    config::set_config_folder(std::move(config_folder));
    spawn_sync();
    relay::spawn_relay();
}

std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> sync() {
    std::vector<std::pair<std::string, std::shared_ptr<PoolEntry>>> noted;
    {
        // Reading the files and the key store needs no pool lock, but the files' own until the
        // pool holds what was read.
        const std::unique_lock files = config::lock_server_files();
        const config::NamedServers servers = config::enabled_servers(config::load_servers());
        PoolGuard pool = lock_pool();
        std::map<std::string_view, const config::McpServer*> wanted;
        for (const auto& [name, server] : servers) wanted.emplace(name, &server);
        std::erase_if(pool.map, [&](const auto& item) {
            auto found = wanted.find(item.first);
            return found == wanted.end() || !(*found->second == item.second->config);
        });
        for (const auto& [name, server] : servers) {
            auto [at, added] = pool.map.try_emplace(name);
            if (added) at->second = std::make_shared<PoolEntry>(server);
            noted.emplace_back(name, at->second);
        }
    }
    std::vector<std::optional<std::pair<std::string, std::shared_ptr<McpClient>>>> got(noted.size());
    std::vector<std::thread> workers;
    workers.reserve(noted.size());
    for (std::size_t i = 0; i < noted.size(); ++i) {
        Result<std::thread> worker = logging::start_thread(
            "mcp-start", kLogTarget,
            [&got, i, name = noted[i].first, entry = noted[i].second] { got[i] = start_worker(name, entry); });
        if (worker) {
            workers.push_back(std::move(*worker));
        } else {
            MV_LOG_WARN(kLogTarget, "Could not start the MCP server " + noted[i].first + ": " + worker.error());
        }
    }
    for (std::thread& worker : workers) worker.join();
    std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> clients;
    for (auto& one : got) {
        if (one) clients.push_back(std::move(*one));
    }
    return clients;
}

void sync_thread() { (void)sync(); }

void spawn_sync() {
    SyncCount& count = sync_count();
    {
        std::lock_guard guard(count.lock);
        ++count.running;
    }
    Result<std::thread> started = logging::start_thread("mcp-sync", kLogTarget, [] {
        struct Ended {
            ~Ended() { sync_ended(); }
        } ended;
        sync_thread();
    });
    if (started) {
        started->detach();
        return;
    }
    sync_ended();
    MV_LOG_WARN(kLogTarget, "Could not start an MCP pool sync: " + started.error());
}

bool wait_for_syncs(std::chrono::nanoseconds bound) {
    SyncCount& count = sync_count();
    std::unique_lock guard(count.lock);
    return count.idle.wait_for(guard, bound, [&] { return count.running == 0; });
}

}  // namespace morvellan_server::provider::mcp::pool
