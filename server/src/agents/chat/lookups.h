// What the custom-agent steps read of one chat: each a copy taken under the store's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/store/store.h"
#include "types/agent_kind.h"

namespace morvellan_server::agents::chat {

struct ChatRole {
    std::optional<std::string> role;
    bool pending = false;  // the agent still has to be told of the role, or of its end
};

// None when the chat has no project or does not exist.
std::optional<std::string> chat_project_id(const persistence::store::Store& store, std::string_view chat_id);
std::optional<types::AgentKind> chat_agent_kind(const persistence::store::Store& store, std::string_view chat_id);
std::optional<ChatRole> chat_role(const persistence::store::Store& store, std::string_view chat_id);
std::optional<std::pair<types::AgentKind, std::optional<std::string>>> chat_agent_and_model(
    const persistence::store::Store& store, std::string_view chat_id);
// False when the chat does not exist.
bool chat_role_pending(const persistence::store::Store& store, std::string_view chat_id);

}  // namespace morvellan_server::agents::chat
