#include "provider/mcp/clis/status.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "logging/thread.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/clis/tool_cache.h"
#include "provider/mcp/config/identity.h"
#include "provider/mcp/pool/call_tool.h"
#include "provider/mcp/pool/client.h"
#include "provider/mcp/relay/relay_info.h"
#include "result.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

std::atomic<std::chrono::nanoseconds::rep> g_probe_limit{
    std::chrono::duration_cast<std::chrono::nanoseconds>(pool::kStartLimit).count()};

struct ProbeCount {
    std::mutex lock;
    std::condition_variable idle;
    int running = 0;
};

ProbeCount& probe_count() {
    // Detached probes may end while static destruction runs.
    static ProbeCount* const c = new ProbeCount();
    return *c;
}

void probe_ended() {
    ProbeCount& count = probe_count();
    {
        std::lock_guard guard(count.lock);
        --count.running;
    }
    count.idle.notify_all();
}

bool refused_sign_in(const std::string& error) {
    return error.find("answered 401") != std::string::npos || error.find("answered 403") != std::string::npos;
}

void store_outcome(const std::string& key, ToolCacheEntry outcome) {
    ToolCacheGuard guard = lock_tool_cache();
    guard.cache[key] = std::move(outcome);
    save_tool_cache(guard);
}

// With the cache's lock held and the running entry in place; the failure is stored in its place.
Status start_probe(ToolCacheGuard& guard, const config::McpServer& server, const std::string& key) {
    ProbeCount& count = probe_count();
    {
        std::lock_guard counted(count.lock);
        ++count.running;
    }
    Result<std::thread> started = logging::start_thread("cli-mcp-probe", kLogTarget, [server, key] {
        struct Ended {
            ~Ended() { probe_ended(); }
        } ended;
        probe_thread(server, key);
    });
    if (started) {
        started->detach();
        return {};
    }
    probe_ended();
    // A running entry that no probe ends would show "listing" until a refresh.
    const std::string error = "Could not start the probe: " + started.error();
    guard.cache[key] = ProbeFailed{error};
    return fail(error);
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& map) {
    std::vector<std::string> names;
    names.reserve(map.size());
    for (const auto& [name, value] : map) names.push_back(name);
    return names;
}

}  // namespace

std::chrono::nanoseconds probe_limit() { return std::chrono::nanoseconds(g_probe_limit.load()); }

void set_probe_limit(std::chrono::nanoseconds limit) { g_probe_limit.store(limit.count()); }

bool wait_for_probes(std::chrono::nanoseconds bound) {
    ProbeCount& count = probe_count();
    std::unique_lock guard(count.lock);
    return count.idle.wait_for(guard, bound, [&] { return count.running == 0; });
}

CliMcpServer server_status(const CliMcpEntry& entry, const config::NamedServers& shared) {
    const config::McpServer& server = entry.server;
    CliMcpServer out;
    out.key = config::server_identity(server);
    out.name = entry.name;
    out.scope = entry.scope;
    out.project = entry.project;
    out.file = utf8::lossy(entry.file.string());
    out.command = server.command;
    out.args = server.args;
    out.url = server.url;
    // Names only: a value may be a token.
    out.env = server.url ? names_of(server.headers) : names_of(server.env);
    const bool enabled = entry.approved && !server.disabled;
    if (enabled && relay::relay_running()) {
        for (const auto& [name, other] : shared) {
            if (config::same_launch(server, other)) {
                out.relayed = true;
                break;
            }
        }
    }
    if (!entry.approved) {
        out.status = "unapproved";
        return out;
    }
    if (server.disabled) {
        out.status = "off";
        return out;
    }
    ToolCacheGuard guard = lock_tool_cache();
    auto found = guard.cache.find(out.key);
    if (found == guard.cache.end()) {
        guard.cache.emplace(out.key, ProbeRunning{});
        const Status started = start_probe(guard, server, out.key);
        out.status = started ? "listing" : "error";
        if (!started) out.error = started.error();
        return out;
    }
    if (const auto* tools = std::get_if<std::vector<ToolInfo>>(&found->second)) {
        out.status = "ready";
        out.tools = *tools;
    } else if (const auto* failed = std::get_if<ProbeFailed>(&found->second)) {
        if (server.url && refused_sign_in(failed->error)) {
            out.status = "signin";
        } else {
            out.status = "error";
            out.error = failed->error;
        }
    } else {
        out.status = "listing";
    }
    return out;
}

void probe_thread(const config::McpServer& server, const std::string& key) {
    Result<std::vector<ToolInfo>> tools = pool::list_tools_once(server, probe_limit());
    if (tools) {
        store_outcome(key, std::move(*tools));
    } else {
        store_outcome(key, ProbeFailed{tools.error()});
    }
}

}  // namespace morvellan_server::provider::mcp::clis
