// The user's message as every agent kind receives it, and the "/goal" command inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/attachment.h"

namespace morvellan_server::provider::turn {

// The text, then "\n\nAttached:\n" and one "- path (kind)" line per attachment, leading white space
// removed; the text alone without attachments.
std::string text_with_attachments(std::string_view text, const std::vector<types::Attachment>& attachments);

// After leading white space: "/goal" alone or followed by white space.
bool is_goal_command(std::string_view text);

struct GoalCommand {
    enum class Kind : std::uint8_t { Show, Clear, Pause, Resume, Set };
    Kind kind = Kind::Show;
    // What followed "/goal", trimmed, in the case typed: the objective of Set.
    std::string rest;
    bool operator==(const GoalCommand&) const = default;
};

// The kinds' refusals of a /goal command.
inline constexpr std::string_view kGoalNeedsAntigravity = "/goal needs the Antigravity CLI. Install it in Settings.";
inline constexpr std::string_view kAntigravityGoalSetOnly =
    "Antigravity's /goal only sets a goal: /goal <objective>. Clear a goal from the goal banner.";
inline constexpr std::string_view kApiNoGoal =
    "API providers have no /goal command. Describe the task in a message instead.";
inline constexpr std::string_view kOpenCodeNoGoal =
    "OpenCode has no /goal command. Describe the task in a message instead.";

// Nothing when the text is no goal command.
std::optional<GoalCommand> parse_goal_command(std::string_view text);

}  // namespace morvellan_server::provider::turn
