// The MCP arguments of a Claude Code or Codex launch: the launch server map and its two forms.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "provider/hooks/commands.h"
#include "provider/mcp/clis/clis.h"
#include "provider/mcp/clis/entries.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/relay/relay_info.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

using types::AgentKind;

// Server name to the proxy command's arguments; names in ascending byte order.
using LaunchServers = std::map<std::string, std::vector<std::string>>;

constexpr std::uint64_t kOwnTimeoutMs = 3'900'000;

std::vector<CliMcpEntry> own_entries(AgentKind kind, std::string_view folder) {
    // The working folder stands alone, as a project without id or name.
    const std::vector<types::Project> only{types::Project{"", "", std::string(folder)}};
    if (kind == AgentKind::Claude) return claude_entries(claude_user_file(), only);
    if (kind == AgentKind::Codex) return codex_entries(codex_user_config(), only);
    return {};
}

// The CLI's own servers that start the same program as a shared server, sent to the pool's copy.
void add_relayed(AgentKind kind, std::string_view folder, const std::string& relay_file, LaunchServers& servers) {
    const auto shared = config::shared_servers(config::load_servers());
    if (shared.empty()) return;
    for (const auto& entry : own_entries(kind, folder)) {
        if (entry.server.disabled || !entry.approved) continue;
        for (const auto& [name, server] : shared) {
            if (!config::same_launch(entry.server, server)) continue;
            // A later scope's entry of the same name wins.
            servers[entry.name] = {"--mcp-proxy", relay_file, name};
            break;
        }
    }
}

std::vector<std::string> claude_form(const std::string& program, const LaunchServers& servers) {
    json::Writer writer;
    writer.begin_object();
    writer.key("mcpServers");
    writer.begin_object();
    for (const auto& [name, args] : servers) {
        writer.key(name);
        writer.begin_object();
        writer.key("args");
        writer.begin_array();
        for (const auto& arg : args) writer.string(arg);
        writer.end_array();
        writer.key("command");
        writer.string(program);
        if (name == kOwnServer) {
            writer.key("timeout");
            writer.number(kOwnTimeoutMs);
        }
        writer.end_object();
    }
    writer.end_object();
    writer.end_object();
    return {"--mcp-config", writer.take(), "--allowedTools", "mcp__" + std::string(kOwnServer) + "__request_secret"};
}

// Codex takes the name as a bare key of a dotted path.
bool codex_key(std::string_view name) {
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Every string goes out TOML-safe: Codex reads the values as TOML, where a raw DEL is refused.
std::vector<std::string> codex_form(const std::string& program, const LaunchServers& servers) {
    std::vector<std::string> out;
    auto add = [&](std::string text) {
        out.emplace_back("-c");
        out.push_back(std::move(text));
    };
    for (const auto& [name, args] : servers) {
        if (!codex_key(name)) continue;
        const std::string prefix = "mcp_servers." + name + ".";
        add(prefix + "command=" + hooks::toml_string(program));
        std::string list = "[";
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) list += ',';
            list += hooks::toml_string(args[i]);
        }
        list += ']';
        add(prefix + "args=" + list);
        if (name == kOwnServer) {
            add(prefix + "tool_timeout_sec=3900");
            add(prefix + "default_tools_approval_mode=\"approve\"");
            add("features.code_mode.direct_only_tool_namespaces=[" + hooks::toml_string("mcp__" + name) + "]");
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> mcp_launch_args(AgentKind kind, std::string_view project_folder, std::string_view chat_id) {
    if (kind != AgentKind::Claude && kind != AgentKind::Codex) return {};
    auto proxy = proxy_command(chat_id);
    if (!proxy) return {};
    LaunchServers servers;
    add_relayed(kind, project_folder, proxy->args.at(1), servers);
    servers[std::string(kOwnServer)] = proxy->args;
    return kind == AgentKind::Claude ? claude_form(proxy->program, servers) : codex_form(proxy->program, servers);
}

}  // namespace morvellan_server::provider::mcp::clis
