// The chat's goal as the agent's goal events change it, and the two app-state markers that keep a
// goal from flickering back: the goal the user dismissed and the goal held complete by us.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/store/store.h"
#include "provider/parsed/parsed_event.h"
#include "result.h"
#include "types/goal.h"

namespace morvellan_server::orchestration::goal::state {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::goal::state";
inline constexpr std::string_view kHeldGoalPrefix = "held-goal:";

// The goal's startedAt in decimal digits, ":", its objective.
std::string goal_signature(const types::Goal& goal);

// Whether the value under "dismissed-goal:" + chat id is the goal's signature; a failed read
// counts as no value.
bool is_goal_dismissed(const persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal);

// The chat's goal after the event; none once it is cleared. `now_ms` is the start of a new
// objective.
std::optional<types::Goal> next_goal(const std::optional<types::Goal>& current,
                                     const provider::parsed::GoalEvent& event, std::uint64_t now_ms);

// Whether the event reports on the goal the user dismissed: a whole goal by its signature, a new
// objective by the dismissed signature's objective. Other kinds never do.
bool is_dismissed_event(const persistence::store::Store& store, std::string_view chat_id,
                        const provider::parsed::GoalEvent& event);

// Empties the value under "dismissed-goal:" + chat id: a new or resumed objective may show again.
Status clear_dismissed_goal(persistence::store::Store& store, std::string_view chat_id);

// For a cleared goal that we hold complete (the "held-goal:" value is the current goal's
// signature): empties the marker and answers true, also when emptying fails (logged). Otherwise
// false and nothing changes.
bool forget_held_goal(persistence::store::Store& store, std::string_view chat_id,
                      const std::optional<types::Goal>& current, const provider::parsed::GoalEvent& event);

// After trimming, exactly "Stop the current goal.", "/goal clear" or "/compact": a message that steers
// the goal rather than asking for work.
bool is_control_message(std::string_view text);

}  // namespace morvellan_server::orchestration::goal::state
