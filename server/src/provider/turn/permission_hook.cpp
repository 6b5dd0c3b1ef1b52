#include "provider/turn/permission_hook.h"

#include <atomic>

namespace morvellan_server::provider::turn {
namespace {

constinit std::atomic<PermissionHook (*)(types::AgentKind)> installed_lookup{nullptr};

}  // namespace

PermissionHook permission_hook_of(types::AgentKind kind) {
    const auto lookup = installed_lookup.load(std::memory_order_acquire);
    return lookup != nullptr ? lookup(kind) : own_permission_hook(kind);
}

PermissionHook own_permission_hook(types::AgentKind kind) {
    switch (kind) {
        case types::AgentKind::Claude: return PermissionHook::ClaudeTools;
        case types::AgentKind::Codex: return PermissionHook::CodexTools;
        case types::AgentKind::Antigravity: return PermissionHook::Decision;
        case types::AgentKind::OpenCode:
        case types::AgentKind::Api: break;
    }
    return PermissionHook::None;
}

void answer_permission_hook_with(PermissionHook (*lookup)(types::AgentKind)) {
    installed_lookup.store(lookup, std::memory_order_release);
}

}  // namespace morvellan_server::provider::turn
