#include "orchestration/turn/runner/launch_sources.h"

namespace morvellan_server::orchestration::turn::runner {

std::pair<std::string, std::optional<std::string>> role_prompt_for_turn(const types::Thread& chat,
                                                                        std::string_view text, bool /*no_session*/) {
    return {std::string(text), chat.role};
}

void remember_chat_agent(const types::Thread& /*chat*/, const std::optional<std::string>& /*role*/) {}

std::optional<std::string> chat_project_id(const types::Thread& chat) { return chat.projectId; }

std::optional<std::string> agent_guidance(const settings::Settings& /*settings*/, types::AgentKind /*kind*/) {
    return std::nullopt;
}

std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind) {
    const auto found = settings.systemPrompts.find(kind);
    if (found == settings.systemPrompts.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace morvellan_server::orchestration::turn::runner
