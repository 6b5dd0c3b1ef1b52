#include "agents/chat/lookups.h"

namespace morvellan_server::agents::chat {

std::optional<std::string> chat_project_id(const persistence::store::Store& store, std::string_view chat_id) {
    auto chat = store.find_thread(chat_id);
    if (!chat) return std::nullopt;
    return std::move(chat->projectId);
}

std::optional<types::AgentKind> chat_agent_kind(const persistence::store::Store& store, std::string_view chat_id) {
    auto chat = store.find_thread(chat_id);
    if (!chat) return std::nullopt;
    return chat->agent;
}

std::optional<ChatRole> chat_role(const persistence::store::Store& store, std::string_view chat_id) {
    auto chat = store.find_thread(chat_id);
    if (!chat) return std::nullopt;
    return ChatRole{std::move(chat->role), chat->role_pending};
}

std::optional<std::pair<types::AgentKind, std::optional<std::string>>> chat_agent_and_model(
    const persistence::store::Store& store, std::string_view chat_id) {
    auto chat = store.find_thread(chat_id);
    if (!chat) return std::nullopt;
    return std::pair{chat->agent, std::move(chat->model)};
}

bool chat_role_pending(const persistence::store::Store& store, std::string_view chat_id) {
    auto chat = store.find_thread(chat_id);
    return chat && chat->role_pending;
}

}  // namespace morvellan_server::agents::chat
