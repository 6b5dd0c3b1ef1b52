// The server's checkpoint operations (members of Server, server.h): the chat's project folder, its
// checkpoints, a checkpoint for a message handed to a live agent, and rolling the chat back to one.
#pragma once

#include <string_view>

namespace morvellan_server::orchestration::changes::restore {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::changes::restore";
inline constexpr std::string_view kTurnRunning = "Stop the running turn before restoring a checkpoint";
inline constexpr std::string_view kNoProject = "Only project tasks have checkpoints";
inline constexpr std::string_view kChatNotFound = "Chat not found";
inline constexpr std::string_view kMessageNotFound = "Message not found";

}  // namespace morvellan_server::orchestration::changes::restore
