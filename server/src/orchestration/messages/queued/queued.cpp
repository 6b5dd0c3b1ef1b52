#include "orchestration/messages/queued/queued.h"

#include <algorithm>

#include "logging/log.h"
#include "orchestration/messages/queue/queue.h"

namespace morvellan_server::orchestration::messages::queued {

void send_queued_messages(const turn::runner::TurnServices& services, std::string chat_id) {
    auto chat = services.store.find_thread(chat_id);
    if (!chat) return;
    if (std::none_of(chat->messages.begin(), chat->messages.end(), [](const types::Message& m) { return m.queued; }))
        return;
    if (Status resumed = queue::resume_queued(services, chat_id); !resumed)
        logging::warn(kLogTarget, "failed to send queued messages: " + resumed.error());
}

}  // namespace morvellan_server::orchestration::messages::queued
