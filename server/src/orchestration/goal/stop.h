// Clearing a chat's goal at the person's request, with the server's parts it works on.
#pragma once

#include <memory>
#include <string_view>

#include "events/event_sink.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/upward.h"
#include "persistence/store/store.h"
#include "result.h"

namespace morvellan_server::orchestration::goal::stop {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::goal::stop";
inline constexpr std::string_view kGoalStopWhileRunning = "Stop the running turn before clearing the goal";

// What clearing a goal works on, by reference; the server hands them out.
struct GoalServices {
    persistence::store::Store& store;
    events::EventSink events;
    turn::runner::TurnRegistry& turns;
    // Sends the agent's clearing text as the person's message.
    std::shared_ptr<turn::Upward> upward;
};

// Dismisses the chat's goal so that the agent's later reports of it are ignored, and clears it in
// the agent's session too. No chat or no goal: success, nothing done. A running turn:
// kGoalStopWhileRunning, nothing changed. Otherwise the store's error, or the error of sending the
// clearing message.
Status clear_goal(const GoalServices& services, std::string_view chat_id);

}  // namespace morvellan_server::orchestration::goal::stop
