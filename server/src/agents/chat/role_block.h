// The agent blocks appended to a message: which agents the text mentions with "&", and the text
// handed to the agent with the blocks of those agents and of the chat's role.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/custom_agent.h"

namespace morvellan_server::agents::chat {

inline constexpr std::string_view kEndOfRole =
    "<agent>\nThe custom agent role given earlier in this chat no longer applies; go on as yourself.\n</agent>";
inline constexpr std::string_view kInThisChat = "In this chat";
inline constexpr std::string_view kFromNowOn = "From now on in this chat";
inline constexpr std::string_view kForThisMessage = "For this message";

// The names after "&" of the text's words, trailing "!,.;?:)" removed, in text order with repeats.
std::vector<std::string_view> mention_names(std::string_view text);
// The agents the text mentions, each once, in the order of their first mention; names match byte
// for byte.
std::vector<const CustomAgent*> mentioned_agents(const std::vector<CustomAgent>& agents, std::string_view text);

// `<agent name="N">`: the mark that the text already carries the agent's block.
std::string opening_tag(std::string_view name);
std::string agent_block(const CustomAgent& agent, std::string_view label);

// What the message must remind the agent of besides its mentions.
struct RemindNothing {};
struct RemindRole {
    std::string name;
};
struct RemindRoleEnded {};
using RoleReminder = std::variant<RemindNothing, RemindRole, RemindRoleEnded>;

struct RoleText {
    std::string text;                 // the text to hand over
    std::optional<std::string> role;  // the mentioned primary agent that becomes the chat's role
};
// Mentions are read before the first "\n\n<agent", so blocks already appended are not read again.
RoleText role_block(const std::vector<CustomAgent>& agents, std::string_view text, const RoleReminder& reminder);

}  // namespace morvellan_server::agents::chat
