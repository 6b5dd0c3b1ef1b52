#include "harness/agent/calls/permission.h"

#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/input.h"
#include "harness/tools/describe/display_path.h"
#include "json/lenient.h"
#include "json/value.h"
#include "system/fs/expand_home.h"
#include "system/fs/real_path.h"

namespace morvellan_server::harness::agent::calls {

using types::AccessMode;

bool ask_permission(turn::AgentTurn& turn, std::string_view id, std::string_view title, std::string_view detail,
                    const std::vector<std::string>& resources, types::PermissionKind kind, bool ask) {
    turn::write_event(json::Value{{"type", ask ? "api.approval" : "api.check"},
                                  {"id", std::string(id)},
                                  {"title", std::string(title)},
                                  {"detail", std::string(detail)},
                                  {"kind", std::string(types::text(kind))},
                                  {"resources", resources}});
    const auto reply = turn::wait_for_reply(turn, id);
    return reply && turn::allowed(*reply);
}

tools::describe::ToolPermission mcp_permission(const provider::mcp::McpTool& entry, const json::Value& arguments,
                                               AccessMode mode) {
    bool ask = !entry.readOnly;
    if (mode == AccessMode::Supervised) ask = true;
    if (mode == AccessMode::FullAccess) ask = false;
    return {.title = "Use " + entry.tool + " from " + entry.server,
            .detail = json::write_text(arguments),
            .resources = {entry.server + "/" + entry.tool},
            .kind = types::PermissionKind::Mcp,
            .ask = ask};
}

std::optional<std::filesystem::path> session_folder(const turn::AgentTurn& turn) {
    const std::filesystem::path sessions(turn.request.sessionsDir);
    const std::string& id = turn.session_id;
    const bool plain_name = !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
                            id.find('\0') == std::string::npos;
    if (!sessions.is_absolute() || !plain_name) return std::nullopt;
    return system::fs::expand_home(sessions, id);
}

bool in_session_folder(const turn::AgentTurn& turn, const std::filesystem::path& resolved) {
    const auto folder = session_folder(turn);
    if (!folder || resolved.native().find("..") != std::string::npos) return false;
    if (!tools::describe::lies_under(resolved, *folder)) return false;
    const auto real = system::fs::resolve_real_path(resolved.native());
    const auto real_folder = system::fs::existing_real_path(folder->native());
    return real && real_folder && tools::describe::lies_under(*real, *real_folder);
}

std::optional<ToolResult> permission_step(turn::AgentTurn& turn, std::string_view id, std::string_view name,
                                          const json::Value& arguments, const std::optional<std::string>& conflict) {
    if (conflict) return ToolResult{.error = true, .text = *conflict};
    const auto permission = tools::describe::permission_request(name, arguments, turn.request.mode, turn.working_folder,
                                                                turn.working_folder_real);
    if (!permission) return std::nullopt;
    if (name == "read_file" || name == "grep") {
        const std::string* path = json::lenient::text(arguments, "path");
        if (path != nullptr && in_session_folder(turn, system::fs::expand_home(turn.working_folder, *path)))
            return std::nullopt;
    }
    if (ask_permission(turn, id, permission->title, permission->detail, permission->resources, permission->kind,
                       permission->ask))
        return std::nullopt;
    return ToolResult{.error = true, .text = std::string(kDenied)};
}

}  // namespace morvellan_server::harness::agent::calls
