// The application's MCP server list as the user edits it: listing with each server's live state,
// saving (its secrets split off into the key store), removing and restarting. Saves and removals
// are serialised by the config lock, which comes before the pool lock and the key store's lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/mcp/config/server.h"
#include "result.h"

namespace morvellan_server::provider::mcp::config {

using TextMap = std::map<std::string, std::string>;

// Every server in name order, secret values empty, with its status from the pool. Starts one sync
// when an enabled server has no entry yet. The pool lock is held for the look-ups only.
std::vector<McpServerEntry> list_servers();

// Stores the server under its trimmed name (the record's file and its secrets), moving it from
// `previous` when that differs, then starts a sync. Refuses a bad name, previous name, reach
// (command or URL) or header before anything is changed. The file is written before the secrets
// are stored: a file that cannot be written changes nothing, and secrets that cannot be stored put
// back the file that was there (or remove the new one), so a refused save changes nothing.
Status save_server(std::string_view name, const std::optional<std::string>& previous, const McpServer& server);

// Deletes the file, the pool's entry and the secrets; no sync. A name outside the rule is refused.
Status remove_server(std::string_view name);

// Drops the pool's entry and starts a sync that makes it afresh. A name outside the rule is
// refused.
Status restart_server(std::string_view name);

// Deletes the server's file; one that is not there counts as removed.
Status remove_server_file(std::string_view name);

// The map as stored (every value empty) and the secrets to keep: a given value, else the previous
// map's value for that key when it is not empty.
std::pair<TextMap, TextMap> split_secrets(const TextMap& given, const TextMap& previous);

// Why a save refuses the server's headers: a name that is no HTTP token, or a value holding CR,
// LF or NUL. "The header {name} has a character that cannot be sent".
Status check_headers(const TextMap& headers);

}  // namespace morvellan_server::provider::mcp::config
