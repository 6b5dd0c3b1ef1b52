// The message operations in the seams the turn code calls.
#include <string>
#include <string_view>
#include <utility>

#include "orchestration/messages/queue/queue.h"
#include "orchestration/messages/queued/queued.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/seams.h"
#include "server.h"

namespace morvellan_server {

void install_message_seams(orchestration::turn::TurnSeams& seams) {
    namespace messages = orchestration::messages;
    seams.send_message = [](Server& server, std::string_view chat_id, std::string text) -> Status {
        MV_TRY(messages::send::send_message(server, std::string(chat_id), std::move(text), {}, false));
        return {};
    };
    seams.enqueue = [](Server& server, std::string_view chat_id,
                       orchestration::turn::process::InputMessage message) -> Status {
        MV_TRY(messages::queue::enqueue(server.turns, chat_id, message));
        return {};
    };
    seams.send_queued_messages = [](Server& server, std::string chat_id) {
        messages::queued::send_queued_messages(server, std::move(chat_id));
    };
}

}  // namespace morvellan_server
