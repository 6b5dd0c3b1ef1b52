// Reading the MCP servers that Claude Code and Codex keep in their own files, at every scope. The
// files belong to the CLIs: they are read afresh at every call and never written. A file that is
// missing, not a regular file, not UTF-8 or not JSON/TOML counts as empty; a server that does not
// read is left out and its neighbours are still read. Nothing here logs or takes a lock.
#pragma once

#include <filesystem>
#include <vector>

#include "provider/mcp/clis/records.h"
#include "types/project.h"

namespace morvellan_server::provider::mcp::clis {

// Claude Code's entries: the user file's "mcpServers" (user scope, always enabled and approved),
// then per project in the order given its local scope (the user file's entry for the project's
// exact path text) and its project scope (".mcp.json" in its folder, approved by the project's
// entry or by "settings.json" in Claude Code's configuration folder). Within a file, names in
// ascending byte order. An empty path stands for no user file.
std::vector<CliMcpEntry> claude_entries(const std::filesystem::path& user_file,
                                        const std::vector<types::Project>& projects);

// Codex's entries: the user config's "mcp_servers" (user scope, approved), then per project its
// ".codex/config.toml" (project scope), approved only when the user config trusts the project's
// exact path text. A project whose file is the user config itself is passed over. An empty path
// stands for no user config. A file codex::parse_toml refuses counts as none, after a warning.
std::vector<CliMcpEntry> codex_entries(const std::filesystem::path& user_config,
                                       const std::vector<types::Project>& projects);

// Claude Code's user file, empty when there is no home folder to find it in (never a relative path).
std::filesystem::path claude_user_file();
// Codex's user config.toml, empty when there is no Codex home.
std::filesystem::path codex_user_config();

// Claude Code's entries from its user file, then Codex's from its user config.
std::vector<CliMcpEntry> all_cli_entries(const std::vector<types::Project>& projects);

// Whether the path is one of the MCP configuration files the application knows: a ".json" file
// directly in the application's server folder, a CLI's user file, or the file of a CLI entry.
// Paths are compared component by component.
bool is_mcp_config_path(const std::filesystem::path& path, const std::vector<types::Project>& projects);

}  // namespace morvellan_server::provider::mcp::clis
