// Handing user messages to a chat's live agent, as the registry does it: each step looks the
// chat's session up and makes its decision under the map lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/turn/runner/session.h"
#include "result.h"

namespace morvellan_server::orchestration::turn::runner {

// The session's enqueue; false when the chat has no live agent.
Result<bool> enqueue(TurnRegistry& registry, std::string_view chat_id, const InputMessage& message);
// True when the message was taken out of the turn's queue or was never handed over.
bool take_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id);
// The session's update_queued; false when the chat has no live agent.
bool update_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                   const std::string& text, const std::vector<types::Attachment>& attachments,
                   const std::vector<provider::api::ImageIn>& images);
// The session's steer_queued; false when the chat has no live agent.
bool steer_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                  const std::optional<std::string>& session_id);

}  // namespace morvellan_server::orchestration::turn::runner
