// Clearing a chat's goal at the person's request: Server::clear_goal, declared in server.h and
// defined here, above the goal rules it uses.
#pragma once

#include <string_view>

namespace morvellan_server::orchestration::goal::stop {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::goal::stop";
inline constexpr std::string_view kGoalStopWhileRunning = "Stop the running turn before clearing the goal";

}  // namespace morvellan_server::orchestration::goal::stop
