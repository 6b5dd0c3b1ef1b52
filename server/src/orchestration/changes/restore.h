// The chat's checkpoint operations, which the server's members call: the chat's project folder, its
// checkpoints, a checkpoint for a message handed to a live agent, and rolling the chat back to one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/turn/runner/registry.h"
#include "persistence/store/store.h"
#include "result.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::changes::restore {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::changes::restore";
inline constexpr std::string_view kTurnRunning = "Stop the running turn before restoring a checkpoint";
inline constexpr std::string_view kNoProject = "Only project tasks have checkpoints";
inline constexpr std::string_view kChatNotFound = "Chat not found";
inline constexpr std::string_view kMessageNotFound = "Message not found";

// What a restore works on, by reference; the server hands them out.
struct RestoreServices {
    persistence::store::Store& store;
    turn::runner::TurnRegistry& turns;
};

// The folder of the chat's project; none without a chat, a project id or a known project.
std::optional<std::filesystem::path> project_root_of_chat(persistence::store::Store& store, std::string_view chat_id);
// The message ids with a checkpoint ref; none without a project.
std::vector<std::string> checkpoints(persistence::store::Store& store, std::string_view chat_id);
// A checkpoint for a message handed to a live agent; nothing without a project.
void take_turn_checkpoint(persistence::store::Store& store, std::string_view chat_id, std::string_view message_id);
// The chat rolled back to before the message: the working files as its checkpoint has them, the
// message and all after it gone with their refs, the agent session and goal cleared. A running or
// starting turn refuses it (kTurnRunning); an idle agent is retired first.
Result<types::Thread> restore_checkpoint(const RestoreServices& services, std::string_view chat_id,
                                         std::string_view message_id);

}  // namespace morvellan_server::orchestration::changes::restore
