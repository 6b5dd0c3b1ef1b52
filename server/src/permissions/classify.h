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

}  // namespace morvellan_server::permissions
