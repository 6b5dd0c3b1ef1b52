// What an agent CLI's launch gets of MCP: the application's own server through the proxy mode,
// and, for Claude Code and Codex, their own servers that run the same program as one of the
// application's shared servers, rerouted over the relay to the pool's copy. Nothing while the
// relay does not run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "types/agent_kind.h"

namespace morvellan_server::provider::mcp::clis {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::clis";

// The name the own server goes by in every CLI.
inline constexpr std::string_view kOwnServer = "morvellan";

// This executable in the proxy mode, bound to one chat.
struct ProxyCommand {
    std::string program;
    std::vector<std::string> args;  // "--mcp-proxy", the relay file, "morvellan", the chat id
    bool operator==(const ProxyCommand&) const = default;
};

// None while the relay does not run, or when the executable's path (or the relay file's) cannot
// be found or is not UTF-8: a lossy path would name another file (one warning per process).
std::optional<ProxyCommand> proxy_command(std::string_view chat_id);

// The MCP arguments of a claude or codex launch in the folder: "--mcp-config" and
// "--allowedTools" for Claude Code, "-c" overrides for Codex; empty for other kinds and without a
// proxy command. The CLI's files are read only when the application shares a server.
std::vector<std::string> mcp_launch_args(types::AgentKind kind, std::string_view project_folder,
                                         std::string_view chat_id);

// The "mcp" member of the OpenCode configuration: the own server only; none without a proxy
// command.
std::optional<json::Value> opencode_mcp_config(std::string_view chat_id);

}  // namespace morvellan_server::provider::mcp::clis
