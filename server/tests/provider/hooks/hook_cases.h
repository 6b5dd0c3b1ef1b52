// Plugin hooks for the hook tests.
#pragma once

#include <optional>
#include <string>

#include "types/agent_hook.h"

namespace morvellan_server::provider::hooks {

inline types::AgentHook command_hook(types::HookEvent event, std::string command,
                                     std::optional<std::string> matcher = std::nullopt, std::uint64_t timeout = 5) {
    return types::AgentHook{event, std::move(matcher), types::CommandAction{std::move(command)}, timeout};
}

}  // namespace morvellan_server::provider::hooks
