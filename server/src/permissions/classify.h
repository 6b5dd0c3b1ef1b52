// Which permission rules a Claude Code tool call falls under.
#pragma once

#include <optional>
#include <string_view>

#include "json/value_fwd.h"
#include "permissions/call.h"

namespace morvellan_server::permissions {

// Bash, Monitor: command; Edit, Write, MultiEdit, NotebookEdit: edit; Read: the file's folder; LS, Glob, Grep:
// folder (`path`, else `fallback_folder`); WebFetch: web; mcp__server__tool: mcp "server/tool". Only
// text members of `input` count. Nothing for any other tool.
std::optional<PermissionCall> classify_claude_tool(std::string_view tool_name, const json::Value& input,
                                                   std::string_view fallback_folder);

// The same, with the server name Claude Code reports beside the call (`mcp_server.name` of its
// hook payload and of its permission request): Claude writes "mcp__" + sanitize_name(server) + "__"
// + tool, so a server whose name it rewrote ("e.v x") is found by that name, not by the first "__".
std::optional<PermissionCall> classify_claude_tool(std::string_view tool_name, const json::Value& input,
                                                   std::string_view fallback_folder, const json::Value& carrier);

}  // namespace morvellan_server::permissions
