// What the turn code asks of the layers built on top of it, as function objects the Server holds.
// Each default is harmless: a message cannot be sent and nothing is queued, so a turn runs and ends
// on its own until those layers fill them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/turn/process/input_message.h"
#include "orchestration/turn/stand_ins.h"
#include "result.h"

namespace morvellan_server {
class Server;
}

namespace morvellan_server::orchestration::turn {

inline constexpr std::string_view kMessagesUnavailable = "Sending messages is not available";

struct TurnSeams {
    // As if the person had sent `text` (no attachments, the queue option off).
    std::function<Status(Server&, std::string_view chat_id, std::string text)> send_message =
        [](Server&, std::string_view, std::string) -> Status { return fail(std::string(kMessagesUnavailable)); };
    // Puts the message behind the chat's next turn; at most one per chat.
    std::function<Status(Server&, std::string_view chat_id, process::InputMessage)> enqueue =
        [](Server&, std::string_view, process::InputMessage) -> Status { return {}; };
    // The body of the queued-message sender thread.
    std::function<void(Server&, std::string chat_id)> send_queued_messages = [](Server&, std::string) {};
    // The plugins' command hooks of one turn event (chat, folder, agent, status, event name): the
    // failure texts.
    std::function<std::vector<std::string>(std::string_view, const std::filesystem::path&, std::string_view,
                                           std::string_view, std::string_view)>
        plugin_hooks = stand_ins::plugin_turn_hooks;
};

}  // namespace morvellan_server::orchestration::turn
