#include "provider/mcp/pool/api_turn_tools.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "harness/tools/describe/catalogue.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/pool/pool.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::pool {
namespace {

struct Offered {
    std::string name;
    const config::McpServer* listed;
    std::shared_ptr<McpClient> client;
};

bool is_kept(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string clean_name_part(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const utf8::Char ch : utf8::chars(text))
        out += is_kept(ch.code_point) ? static_cast<char>(ch.code_point) : '_';
    return out;
}

std::string model_tool_name(std::string_view server, std::string_view tool) {
    std::string name = "mcp__" + clean_name_part(server) + "__" + clean_name_part(tool);
    if (name.size() > kMaxToolNameBytes) name.resize(kMaxToolNameBytes);
    return name;
}

std::size_t mcp_tool_budget(const json::Value& builtin_definitions) {
    if (!builtin_definitions.is_array()) return kToolLimit;
    const std::size_t count = builtin_definitions.size();
    return count > kToolLimit ? 0 : kToolLimit - count;
}

std::size_t mcp_tool_budget() { return mcp_tool_budget(harness::tools::describe::tool_definitions(false)); }

std::vector<McpTool> api_turn_tools(bool read_only_only, bool computer_use) {
    // The files and the key store are read before the pool lock: it is held for look-ups only.
    const config::ServerList list = config::load_servers();
    std::map<std::string_view, config::McpServer> launch_copies;
    for (const auto& [name, server] : list) {
        if (!server.disabled) launch_copies.emplace(name, config::launch_copy(name, server));
    }
    std::vector<Offered> offered;
    bool needs_sync = false;
    {
        PoolGuard pool = lock_pool();
        for (const auto& [name, server] : list) {
            if (server.disabled) continue;
            auto found = pool.map.find(name);
            if (found == pool.map.end()) {
                needs_sync = true;
                continue;
            }
            PoolEntry& entry = *found->second;
            if (!(launch_copies.at(name) == entry.config)) {
                needs_sync = true;
                continue;
            }
            std::unique_lock entry_guard(entry.lock, std::try_to_lock);
            if (!entry_guard.owns_lock()) continue;
            if (std::holds_alternative<NotStarted>(entry.state)) {
                needs_sync = true;
            } else if (auto* running = std::get_if<Running>(&entry.state)) {
                if (running->client->transport->usable()) {
                    offered.push_back({name, &server, running->client});
                } else {
                    needs_sync = true;
                }
            }
        }
    }
    if (needs_sync) spawn_sync();

    std::vector<McpTool> tools;
    std::set<std::string> used;
    for (const Offered& server : offered) {
        const std::vector<std::string>& withheld = server.listed->disabledTools;
        for (const ListedTool& tool : server.client->tools) {
            if (read_only_only && !tool.read_only) continue;
            if (std::find(withheld.begin(), withheld.end(), tool.name) != withheld.end()) continue;
            std::string name = model_tool_name(server.name, tool.name);
            if (!used.insert(name).second) continue;
            tools.push_back({.name = std::move(name),
                             .server = server.name,
                             .tool = tool.name,
                             .description = tool.description,
                             .parameters = tool.input_schema,
                             .readOnly = tool.read_only});
        }
    }
    const std::size_t budget = mcp_tool_budget(harness::tools::describe::tool_definitions(false, computer_use));
    if (tools.size() > budget) tools.resize(budget);
    return tools;
}

}  // namespace morvellan_server::provider::mcp::pool
