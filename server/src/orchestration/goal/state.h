// Which goal the user dismissed: a chat keeps the dismissed goal's signature in its app state.
#pragma once

#include <string>
#include <string_view>

#include "persistence/store/store.h"
#include "types/goal.h"

namespace morvellan_server::orchestration::goal::state {

// The goal's startedAt in decimal digits, ":", its objective.
std::string goal_signature(const types::Goal& goal);

// Whether the value under "dismissed-goal:" + chat id is the goal's signature; a failed read
// counts as no value.
bool is_goal_dismissed(const persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal);

// After trimming, exactly "Stop the current goal.", "/goal clear" or "/compact": a message that steers
// the goal rather than asking for work.
bool is_control_message(std::string_view text);

}  // namespace morvellan_server::orchestration::goal::state
