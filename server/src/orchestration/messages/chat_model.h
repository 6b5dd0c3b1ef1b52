// A chat's agent kind and model as the person or a mentioned custom agent changes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orchestration/turn/runner/registry.h"
#include "persistence/store/store.h"
#include "result.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::messages {

inline constexpr std::string_view kAgentFixed = "The agent can't change after the conversation has started";

// Stores kind and model; when they changed, writes the chat-log line and retires the chat's agent
// process so that the next turn starts with them. "Chat not found", or kAgentFixed for another kind
// once the conversation has started.
Status set_chat_model(persistence::store::Store& store, turn::runner::TurnRegistry& turns, std::string_view chat_id,
                      types::AgentKind agent, std::optional<std::string> model);

}  // namespace morvellan_server::orchestration::messages
