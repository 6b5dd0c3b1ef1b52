// The goal's settlement when an agent run ends: Claude Code's own verdict on the goal, and the
// marker of a goal we hold complete while the agent's session still has it.
#pragma once

#include <cstddef>
#include <string_view>

#include "persistence/store/store.h"
#include "types/goal.h"

namespace morvellan_server::orchestration::goal::run {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::goal::run";

// A transcript line longer than this is skipped unread.
inline constexpr std::size_t kLongestTranscriptLine = std::size_t{16} << 20;

// The verdict Claude Code wrote into the session's transcript ("<session id>.jsonl" in the first
// folder under its configuration folder's "projects" that holds one) for the objective: the last
// goal_status attachment whose condition is the objective decides, complete when met, blocked when
// failed, else paused. Paused too without such a line, without a transcript, and for an id that
// fails provider::claude::input::is_session_id (nothing is read then). The transcript is read from
// its end in blocks, so the cost follows how far from the end the verdict lies.
types::GoalStatus claude_goal_status(std::string_view session_id, std::string_view objective);

// Writes the goal's signature under "held-goal:" + chat id; a failure is logged and changes
// nothing else.
void note_held_goal(persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal);

}  // namespace morvellan_server::orchestration::goal::run
