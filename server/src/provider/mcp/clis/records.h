// What the agent CLIs' own configuration files say about MCP servers: one record per server found,
// with where it was found and whether the CLI would start it; and the listing of them with their
// statuses, as the interface gets it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"
#include "provider/mcp/config/server.h"
#include "provider/mcp/tool_info.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::mcp::clis {

// One MCP server of a CLI's configuration.
struct CliMcpEntry {
    std::string name;  // the key the configuration holds it under
    std::filesystem::path file;
    config::McpServer server;            // as read; `disabled` is the CLI's own switch
    std::optional<std::string> project;  // the project's name; none for the user scope
    std::string scope;                   // "user", "local" or "project"
    bool approved = false;               // whether the CLI would start it at all
    bool operator==(const CliMcpEntry&) const = default;
};

// One server of a CLI's configuration as the listing shows it; every member is always written.
struct CliMcpServer {
    std::string key;  // the server's identity, passed back to refresh and adopt it
    std::string name;
    std::string scope;
    std::optional<std::string> project;
    std::string file;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    // Names only, never values: the header names of a URL server, else its environment's names.
    std::vector<std::string> env;
    std::string status;  // "unapproved", "off", "listing", "ready", "error" or "signin"
    bool relayed = false;
    std::optional<std::string> error;  // the probe's failure when the status is "error"
    std::vector<ToolInfo> tools;       // the cached tools when the status is "ready"
    bool operator==(const CliMcpServer&) const = default;
};
MV_JSON_RECORD(CliMcpServer);

// One CLI's servers: "claude" or "codex", its main configuration file, its servers in reading order.
struct CliMcpListing {
    types::AgentKind agent = types::AgentKind::Claude;
    std::string file;
    std::vector<CliMcpServer> servers;
    bool operator==(const CliMcpListing&) const = default;
};
MV_JSON_RECORD(CliMcpListing);

// One CLI's configuration as scanned: its kind, its main file and the entries read for it.
struct ScannedConfig {
    types::AgentKind agent = types::AgentKind::Claude;
    std::filesystem::path file;
    std::vector<CliMcpEntry> entries;
};

// What the listing shows for one entry (the probe of one CLI server, with its context bound).
using ServerProbe = std::function<CliMcpServer(const CliMcpEntry&)>;

// One listing per scanned configuration, in order: its kind, its file as text (bytes that are not
// UTF-8 replaced), and each entry through the probe, in order. Does no input or output itself.
std::vector<CliMcpListing> listing_from_scan(const std::vector<ScannedConfig>& scans, const ServerProbe& probe);

}  // namespace morvellan_server::provider::mcp::clis
