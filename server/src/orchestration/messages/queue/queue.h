// Handing a user message to the chat's live agent (steered into the running reply, held behind
// it, or written into the idle agent), the one message queued behind a reply, and the four queue
// commands. The decisions are the chat's session's, under the registry's map lock; the command
// bodies hold no registry lock while they read or change the store or emit events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/runner/deliver.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/start.h"
#include "result.h"
#include "types/attachment.h"
#include "types/thread.h"

namespace morvellan_server::orchestration::messages::queue {

using turn::process::InputMessage;
using turn::runner::TurnRegistry;
using turn::runner::TurnServices;

inline constexpr std::string_view kOneQueued = turn::runner::kOneQueued;
inline constexpr std::string_view kChatNotFound = turn::runner::kChatNotFound;
inline constexpr std::string_view kNoLongerQueued = "That message is no longer queued";
inline constexpr std::string_view kAlreadyPromoted = "That message has already been promoted";
inline constexpr std::string_view kAlreadySent = "That message has already been sent";
inline constexpr std::string_view kMessageNotFound = "Message not found";
inline constexpr std::string_view kCouldNotSteer = "That message is no longer queued or could not be sent";
inline constexpr std::string_view kAlreadyRunning = "This turn is already running";
inline constexpr std::string_view kNothingQueued = "There are no queued messages to resume";

using turn::runner::DeliveryOutcome;

// The chat log's words for each outcome.
std::string_view outcome_label(DeliveryOutcome outcome);

// Steered or held while a reply runs (held when the agent takes no steering line or is being
// stopped), written into an idle agent, or NoLiveAgent (nothing kept) for the caller to start a turn.
DeliveryOutcome deliver_message(TurnRegistry& registry, std::string_view chat_id, const InputMessage& message,
                                const std::optional<std::string>& session_id,
                                const std::vector<std::string>& subagent_ids);
// The session's own steps, as the registry takes them (orchestration/turn/runner/deliver.h):
// enqueue (true when held behind the running reply, false when the chat has no live agent or it
// is idle, kOneQueued when the turn already holds a message), take_queued and update_queued.
using turn::runner::enqueue;
using turn::runner::take_queued;
using turn::runner::update_queued;
// True when the queued message went into the running reply as steering; otherwise it stays in its place.
bool steer_queued_input(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                        const std::optional<std::string>& session_id, const std::vector<std::string>& subagent_ids);

// The bodies of the four queue commands, on what starting a turn works with (Server::turn_services).
Status edit_queued(const TurnServices& services, std::string_view chat_id, std::string_view message_id,
                   std::string text, std::vector<types::Attachment> attachments);
Status remove_queued(const TurnServices& services, std::string_view chat_id, std::string_view message_id);
Status steer_queued(const TurnServices& services, std::string_view chat_id, std::string_view message_id);
Status resume_queued(const TurnServices& services, std::string_view chat_id);

}  // namespace morvellan_server::orchestration::messages::queue
