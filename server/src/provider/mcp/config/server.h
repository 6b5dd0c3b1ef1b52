// One MCP server the user configured: a local program over standard input and output, or a
// streamable-HTTP endpoint, with what to pass to it and whether it is switched off or shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"

namespace morvellan_server::provider::mcp::config {

struct McpServer {
    std::optional<std::string> command;
    std::vector<std::string> args;
    // Values are secret: empty in files and listings, filled in only for the launch copy.
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;
    bool disabled = false;
    std::vector<std::string> disabledTools;
    bool share = false;  // offered to the agent CLIs as well
    bool operator==(const McpServer&) const = default;
};
// Written with only the members that differ from their defaults.
MV_JSON_RECORD(McpServer);

// The whole text of one server file: null for no server, else one server.
Result<std::optional<McpServer>> server_from_file_text(std::string_view text);

// The server file: pretty, members in the record's order, only those that differ from their
// defaults ("{}" for an all-default record).
std::string server_file_text(const McpServer& server);

// The secret values of one server's "env" and "headers", kept as one text in the key store.
struct Secrets {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
    bool operator==(const Secrets&) const = default;
};
MV_JSON_RECORD(Secrets);

// Compact, both members always there.
std::string secrets_text(const Secrets& secrets);
Result<Secrets> secrets_from_text(std::string_view text);

// One tool of a running server as the list shows it.
struct McpToolSummary {
    std::string name;
    std::string description;  // empty when the server gave none
    bool operator==(const McpToolSummary&) const = default;
};
MV_JSON_RECORD(McpToolSummary);

// One server as the application's list shows it: the stored record with its secret values empty,
// its live state, its identity and its file.
struct McpServerEntry {
    std::string name;
    McpServer server;                   // written flat, with the server file's omission rules
    std::string status;                 // "off", "starting", "ready" or "error"
    std::vector<McpToolSummary> tools;  // empty unless ready
    std::optional<std::string> error;
    std::string identity;
    std::string file;
};
// Only written: the eight server members between "name" and "status".
std::string entry_json_text(const McpServerEntry& entry);

// Both start the same local program: commands equal once trimmed, same arguments in order, same
// environment. False when either has no command.
bool same_launch(const McpServer& a, const McpServer& b);

// The command as it is started: white space trimmed at both ends.
std::string_view launch_command(const McpServer& server);

}  // namespace morvellan_server::provider::mcp::config
