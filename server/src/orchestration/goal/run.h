// The goal's settlement when an agent run ends: Claude Code's own verdict on the goal, and the
// marker of a goal we hold complete while the agent's session still has it.
#pragma once

#include <string_view>

#include "persistence/store/store.h"
#include "types/goal.h"

namespace morvellan_server::orchestration::goal::run {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::goal::run";

// The verdict Claude Code wrote into its session transcript for the objective: complete when met,
// blocked when failed, paused when there is none. Reading the transcript is not built yet, so it
// answers paused.
types::GoalStatus claude_goal_status(std::string_view session_id, std::string_view objective);

// Writes the goal's signature under "held-goal:" + chat id; a failure is logged and changes
// nothing else.
void note_held_goal(persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal);

}  // namespace morvellan_server::orchestration::goal::run
