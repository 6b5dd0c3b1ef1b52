// Which rows one event of a running turn writes: the chat row when the event may change it, and the
// row of the one message the event concerns, if any; an event that removes a message rewrites the
// chat the copying way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/threads/message_rows.h"
#include "types/message_list.h"

namespace morvellan_server::persistence::store {

struct StreamTarget {
    // The concerned message, looked up after the change; none for changes of the chat's own fields.
    // A view into the event, which outlives the write.
    std::optional<std::string_view> message_id;
    bool removes_message = false;
    // The event may change the chat's own fields. An event of one message leaves the chat row as
    // it is stored, so only that message's row is written.
    bool chat_row = true;
    // The columns of the concerned message the event may change: only they are written to a row
    // the database holds whole. None: the row is not written.
    threads::MessageColumns columns = threads::kAllMessageColumns;
};

// The position of the message with this id, searched from the end, where a running reply is.
std::optional<std::size_t> position_from_end(const types::MessageList& messages, std::string_view id);

}  // namespace morvellan_server::persistence::store
