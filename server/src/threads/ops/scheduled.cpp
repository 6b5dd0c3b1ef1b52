// What the scheduler works with, built from the server and the chat operations above it.
#include <string>
#include <string_view>
#include <utility>

#include "orchestration/messages/send/send.h"
#include "scheduled/run_due.h"
#include "server.h"
#include "threads/ops.h"

namespace morvellan_server::threads::ops {

scheduled::SchedulerServices scheduler_services(Server& server) {
    return {*server.store,
            server.events,
            server.turns,
            [&server](const types::NewThread& request) { return create_thread(server, request); },
            [&server](std::string_view chat_id) { delete_thread(server, chat_id); },
            [&server](std::string_view chat_id, std::string text) -> Status {
                MV_TRY(orchestration::messages::send::send_message(server.message_services(), std::string(chat_id),
                                                                   std::move(text), {}, false));
                return {};
            }};
}

}  // namespace morvellan_server::threads::ops
