// What the turn code asks of the layer that sends messages, which installs its own once at
// start-up: the turn layer calls upward only through this.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::orchestration::turn {

inline constexpr std::string_view kMessagesUnavailable = "Sending messages is not available";

class Upward {
public:
    virtual ~Upward() = default;
    // As if the person had sent `text` to the chat: no attachments, the queue option off.
    virtual Status send_as_person(std::string_view chat_id, std::string text) = 0;
    // The body of the queued-message sender thread: the chat's stored queued messages go.
    virtual void release_queued(std::string chat_id) = 0;
};

// Before the messages layer installs its own: nothing can be sent and nothing is released, so a
// turn runs and ends on its own.
class NoUpward final : public Upward {
public:
    Status send_as_person(std::string_view, std::string) override { return fail(std::string(kMessagesUnavailable)); }
    void release_queued(std::string) override {}
};

}  // namespace morvellan_server::orchestration::turn
