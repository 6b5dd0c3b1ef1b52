#include "orchestration/messages/chat_model.h"

#include <utility>

#include "logging/level.h"
#include "logging/thread_log/thread_log.h"
#include "persistence/store/chat_changes.h"

namespace morvellan_server::orchestration::messages {

Status set_chat_model(persistence::store::Store& store, turn::runner::TurnRegistry& turns, std::string_view chat_id,
                      types::AgentKind agent, std::optional<std::string> model) {
    const auto old = store.find_thread(chat_id);
    if (!old) return fail("Chat not found");
    if (agent != old->agent && !old->messages.empty() && !old->contextPending) return fail(std::string(kAgentFixed));
    const bool differs = agent != old->agent || model != old->model;
    const std::string line =
        "agent " + std::string(types::debug_name(agent)) + ", model " + (model ? *model : std::string("default"));
    MV_TRY(store.update_thread(chat_id, persistence::store::changes::set_thread_model(agent, std::move(model))));
    if (!differs) return {};
    logging::thread_log::log_text(logging::LogLevel::Info, chat_id, "chat", line);
    turn::runner::retire_agent(turns, chat_id);
    return {};
}

}  // namespace morvellan_server::orchestration::messages
