#include "orchestration/turn/runner/deliver.h"

namespace morvellan_server::orchestration::turn::runner {

Result<bool> enqueue(TurnRegistry& registry, std::string_view chat_id, const InputMessage& message) {
    const MapLock map = registry.lock_map();
    AgentSession* session = registry.find(map, chat_id);
    if (session == nullptr) return false;
    return session->enqueue(map, message);
}

bool take_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id) {
    const MapLock map = registry.lock_map();
    if (AgentSession* session = registry.find(map, chat_id); session && session->take_queued(map, message_id))
        return true;
    // Still under the map lock: a message the turn took meanwhile stays handed over.
    return !registry.handed_over(message_id);
}

bool update_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                   const std::string& text, const std::vector<types::Attachment>& attachments,
                   const std::vector<provider::api::ImageIn>& images) {
    const MapLock map = registry.lock_map();
    AgentSession* session = registry.find(map, chat_id);
    return session != nullptr && session->update_queued(map, message_id, text, attachments, images);
}

bool steer_queued(TurnRegistry& registry, std::string_view chat_id, std::string_view message_id,
                  const std::optional<std::string>& session_id) {
    const MapLock map = registry.lock_map();
    AgentSession* session = registry.find(map, chat_id);
    return session != nullptr && session->steer_queued(map, message_id, session_id);
}

}  // namespace morvellan_server::orchestration::turn::runner
