// Where the application's MCP servers are kept (one file per server in the "mcp" folder of the
// configuration folder), loading them, and the launch copy with the secrets filled in.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/mcp/config/server.h"
#include "result.h"

namespace morvellan_server::provider::mcp::config {

// The configuration folder, kept once at start-up (a second value is dropped).
void set_config_folder(std::filesystem::path folder);
std::optional<std::filesystem::path> config_folder();

// Why a server name is refused, the one text for a name outside valid_server_name's rule.
inline constexpr std::string_view kServerNameRule =
    "The name cannot start with a dot or have any of / \\ : * ? \" < > |";

// Not empty once trimmed, no leading full stop after trimming, none of / \ : * ? " < > | (nor
// NUL). The name itself is never trimmed: it is the file's name.
bool valid_server_name(std::string_view name);

// The "mcp" folder of the configuration folder; none until that folder is kept.
std::optional<std::filesystem::path> mcp_dir();

// The server's file; fails for a name outside the rule (kServerNameRule), or while there is no
// configuration folder.
Result<std::filesystem::path> server_path(std::string_view name);

// The key the server's secrets are stored under in the key store.
std::string secrets_key(std::string_view name);

using ServerList = std::map<std::string, McpServer>;

// Every server file, read afresh, by name. A file that does not parse is copied beside itself as
// ".bad" (with a warning) and left out; a symbolic link is never followed (left out, with a
// warning); one that cannot be read, or holds null, is left out.
ServerList load_servers();

// Held while the server files change, and while a pool sync reads them and applies what it read:
// a sync that read the files before a save or a removal never puts back what it dropped.
std::unique_lock<std::mutex> lock_server_files();

// What reads a stored secret text by its key (the key store in the program).
using SecretReader = std::optional<std::string> (*)(std::string_view key);

// The record as it is started: no withheld tools, not shared, and its empty "env" and "headers"
// values filled from the stored secrets (read only when some value is empty).
McpServer launch_copy(std::string_view name, const McpServer& server);
McpServer launch_copy(std::string_view name, const McpServer& server, SecretReader read_secret);

using NamedServers = std::vector<std::pair<std::string, McpServer>>;

// Launch copies of the servers not switched off, in name order.
NamedServers enabled_servers(const ServerList& list);
// Launch copies of the shared local servers not switched off, in name order.
NamedServers shared_servers(const ServerList& list);

}  // namespace morvellan_server::provider::mcp::config
