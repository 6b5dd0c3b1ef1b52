#include "provider/turn/permission_hook.h"

namespace morvellan_server::provider::turn {

PermissionHook permission_hook_of(types::AgentKind kind) {
    switch (kind) {
        case types::AgentKind::Claude: return PermissionHook::ClaudeTools;
        case types::AgentKind::Codex: return PermissionHook::CodexTools;
        case types::AgentKind::Antigravity: return PermissionHook::Decision;
        case types::AgentKind::OpenCode:
        case types::AgentKind::Api: break;
    }
    return PermissionHook::None;
}

}  // namespace morvellan_server::provider::turn
