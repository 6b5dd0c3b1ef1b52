// The permission step of a tool call: the approval or check line to the application, its answer,
// and the calls that run without asking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/calls/records.h"
#include "harness/tools/describe/permission_request.h"
#include "json/value_fwd.h"
#include "provider/mcp/mcp_tool.h"
#include "types/access_mode.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::calls {

// What the model reads when a call was not allowed.
inline constexpr std::string_view kDenied =
    "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.";

// Writes "api.approval" (ask) or "api.check" with the call's id, title, detail, kind and resources,
// and waits for the reply with that id. True only for a reply whose `allow` is the JSON value
// true; false when the input ends first.
bool ask_permission(turn::AgentTurn& turn, std::string_view id, std::string_view title, std::string_view detail,
                    const std::vector<std::string>& resources, types::PermissionKind kind, bool ask);

// The permission of an MCP call: "Use {tool} from {server}", the compact arguments, "server/tool",
// asked in supervised mode, never in full access, otherwise unless the tool is read-only.
tools::describe::ToolPermission mcp_permission(const provider::mcp::McpTool& entry, const json::Value& arguments,
                                               types::AccessMode mode);

// <sessionsDir>/<session id>, the folder of the session's saved outputs; none when the sessions
// folder is not absolute or the id is not one plain name.
std::optional<std::filesystem::path> session_folder(const turn::AgentTurn& turn);

// Whether the resolved path lies in the session's folder both as written and with links followed
// (so a link from the project into it, or from it to elsewhere, does not count), and holds no "..".
bool in_session_folder(const turn::AgentTurn& turn, const std::filesystem::path& resolved);

// The permission step of a built-in call: none when it may run, else its result (the stale-write
// conflict, asked for nothing, or the denial). A read_file or grep of the session's folder runs
// without asking.
std::optional<ToolResult> permission_step(turn::AgentTurn& turn, std::string_view id, std::string_view name,
                                          const json::Value& arguments, const std::optional<std::string>& conflict);

}  // namespace morvellan_server::harness::agent::calls
