// Which rows one event of a running turn writes: the chat row, and the row of the one message the
// event concerns, if any; an event that removes a message rewrites the chat the copying way.
#pragma once

#include <optional>
#include <string>

namespace morvellan_server::persistence::store {

struct StreamTarget {
    // The concerned message, looked up after the change; none for changes of the chat's own fields.
    std::optional<std::string> message_id;
    bool removes_message = false;
};

}  // namespace morvellan_server::persistence::store
