#include "agents/chat/role_block.h"

#include <algorithm>

#include "utf8/space.h"

namespace morvellan_server::agents::chat {
namespace {

constexpr std::string_view kTrailing = "!,.;?:)";
constexpr std::string_view kBlocksStart = "\n\n<agent";

const CustomAgent* find_agent(const std::vector<CustomAgent>& agents, std::string_view name) {
    for (const CustomAgent& agent : agents)
        if (agent.name == name) return &agent;
    return nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::vector<std::string_view> mention_names(std::string_view text) {
    std::vector<std::string_view> names;
    for (std::string_view word : utf8::split_at_space(text)) {
        if (!word.starts_with('&')) continue;
        word.remove_prefix(1);
        while (!word.empty() && kTrailing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
        names.push_back(word);
    }
    return names;
}

std::vector<const CustomAgent*> mentioned_agents(const std::vector<CustomAgent>& agents, std::string_view text) {
    std::vector<const CustomAgent*> found;
    for (const std::string_view name : mention_names(text)) {
        const CustomAgent* agent = find_agent(agents, name);
        if (agent != nullptr && std::find(found.begin(), found.end(), agent) == found.end()) found.push_back(agent);
    }
    return found;
}

std::string opening_tag(std::string_view name) {
    std::string tag = "<agent name=\"";
    tag += name;
    tag += "\">";
    return tag;
}

std::string agent_block(const CustomAgent& agent, std::string_view label) {
    std::string block = opening_tag(agent.name);
    block += '\n';
    block += label;
    block += ", act as the ";
    block += agent.name;
    block += " agent and follow these instructions:\n\n";
    block += utf8::trim_space(agent.instructions);
    block += "\n</agent>";
    return block;
}

RoleText role_block(const std::vector<CustomAgent>& agents, std::string_view text, const RoleReminder& reminder) {
    const std::vector<const CustomAgent*> mentioned = mentioned_agents(agents, text.substr(0, text.find(kBlocksStart)));
    const CustomAgent* choice = nullptr;
    for (const CustomAgent* agent : mentioned)
        if (agent->primary) choice = agent;

    std::vector<std::string> blocks;
    if (choice == nullptr) {
        if (const auto* role = std::get_if<RemindRole>(&reminder)) {
            const CustomAgent* agent = find_agent(agents, role->name);
            if (agent != nullptr && !contains(text, opening_tag(agent->name)))
                blocks.push_back(agent_block(*agent, kInThisChat));
        } else if (std::holds_alternative<RemindRoleEnded>(reminder) && !contains(text, kEndOfRole)) {
            blocks.emplace_back(kEndOfRole);
        }
    }
    for (const CustomAgent* agent : mentioned) {
        if (contains(text, opening_tag(agent->name))) continue;
        blocks.push_back(agent_block(*agent, agent == choice ? kFromNowOn : kForThisMessage));
    }

    RoleText out{std::string(text), choice != nullptr ? std::optional(choice->name) : std::nullopt};
    for (const std::string& block : blocks) {
        out.text += "\n\n";
        out.text += block;
    }
    return out;
}

}  // namespace morvellan_server::agents::chat
