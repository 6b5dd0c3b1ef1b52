#include "orchestration/turn/runner/launch_sources.h"

namespace morvellan_server::orchestration::turn::runner {

std::vector<Skill> load_skills(const settings::Settings& /*settings*/) { return {}; }

std::vector<Skill> keep_enabled(std::vector<Skill> skills) {
    std::erase_if(skills, [](const Skill& skill) { return !skill.enabled; });
    return skills;
}

std::optional<SkillMention> find_skill_mention(std::string_view /*text*/, const std::vector<Skill>& /*skills*/) {
    return std::nullopt;
}

std::string skill_invocation_text(types::AgentKind /*kind*/, const SkillMention& mention) { return mention.rest; }

std::optional<std::string> skills_prompt(const std::vector<Skill>& skills) {
    if (skills.empty()) return std::nullopt;
    std::string text = "Skills:";
    for (const auto& skill : skills) text += "\n- " + skill.name;
    return text;
}

std::optional<std::string> prepare_launch_skills(const settings::Settings& /*settings*/, std::string_view /*name*/) {
    return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> role_prompt_for_turn(const types::Thread& chat,
                                                                        std::string_view text, bool /*no_session*/) {
    return {std::string(text), chat.role};
}

void remember_chat_agent(const types::Thread& /*chat*/, const std::optional<std::string>& /*role*/) {}

std::optional<std::string> chat_project_id(const types::Thread& chat) { return chat.projectId; }

std::vector<agents::CustomAgent> list_agents(const std::optional<std::string>& /*project_id*/) { return {}; }

std::optional<std::string> agent_guidance(const settings::Settings& /*settings*/, types::AgentKind /*kind*/) {
    return std::nullopt;
}

std::optional<std::string> custom_system_prompt(const settings::Settings& settings, types::AgentKind kind) {
    const auto found = settings.systemPrompts.find(kind);
    if (found == settings.systemPrompts.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace morvellan_server::orchestration::turn::runner
