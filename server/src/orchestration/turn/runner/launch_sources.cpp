#include "orchestration/turn/runner/launch_sources.h"

namespace morvellan_server::orchestration::turn::runner {

std::optional<std::string> agent_guidance(const settings::Settings& /*settings*/, types::AgentKind /*kind*/) {
    return std::nullopt;
}

std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind) {
    const auto found = settings.systemPrompts.find(kind);
    if (found == settings.systemPrompts.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace morvellan_server::orchestration::turn::runner
