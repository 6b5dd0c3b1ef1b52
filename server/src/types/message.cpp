#include "types/message.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(Role) {
    static const auto d = json::enumeration<Role>({{"user", Role::User}, {"assistant", Role::Assistant}});
    return d;
}

MV_JSON_ENUM(MessageStatus) {
    static const auto d = json::enumeration<MessageStatus>({
        {"streaming", MessageStatus::Streaming},
        {"complete", MessageStatus::Complete},
        {"error", MessageStatus::Error},
        {"cancelled", MessageStatus::Cancelled},
    });
    return d;
}

std::string_view text(Role role) { return json::text_of(role); }

std::string_view label(Role role) { return role == Role::User ? "User" : "Assistant"; }

std::string_view text(MessageStatus status) { return json::text_of(status); }

std::string_view debug_name(MessageStatus status) {
    switch (status) {
        case MessageStatus::Streaming: return "Streaming";
        case MessageStatus::Complete: return "Complete";
        case MessageStatus::Error: return "Error";
        case MessageStatus::Cancelled: return "Cancelled";
    }
    return "Streaming";
}

MV_JSON_RECORD(Message) {
    static const auto d =
        json::record<Message>("Message", {
                                             json::required<&Message::id>("id"),
                                             json::required<&Message::role>("role"),
                                             json::required<&Message::text>("text"),
                                             json::required<&Message::createdAt>("createdAt"),
                                             json::required<&Message::status>("status"),
                                             json::defaulted<&Message::tools>("tools"),
                                             json::defaulted<&Message::plan>("plan"),
                                             json::defaulted<&Message::files>("files"),
                                             json::optional_defaulted<&Message::error>("error"),
                                             json::defaulted<&Message::approvals>("approvals"),
                                             json::defaulted<&Message::attachments>("attachments"),
                                             json::defaulted<&Message::steer>("steer"),
                                             json::defaulted<&Message::queued>("queued"),
                                             json::defaulted<&Message::background>("background"),
                                             json::defaulted<&Message::cutOff>("cutOff"),
                                             json::optional_defaulted<&Message::refusal>("refusal"),
                                             json::defaulted<&Message::parts>("parts"),
                                             json::optional_defaulted<&Message::finishedAt>("finishedAt"),
                                             json::optional_defaulted<&Message::usage>("usage"),
                                             json::optional_defaulted<&Message::turn>("turn"),
                                             json::optional_defaulted<&Message::checks>("checks").omit_if_none(),
                                         });
    return d;
}

}  // namespace morvellan_server::types
