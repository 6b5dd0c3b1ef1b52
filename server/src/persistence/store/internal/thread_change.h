// What one change of a chat writes: the chat row, the message rows that differ at their position,
// and the deletion of the messages that left the chat, in one transaction.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "persistence/sqlite/connection.h"
#include "result.h"
#include "types/message.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store {

// Positions of `changed` whose message is new there or differs from the stored one, ascending.
// Messages are compared by position, never matched by id.
std::vector<std::size_t> changed_message_indices(const types::Thread& stored,
                                                 const std::vector<types::Message>& changed);

// Ids of the stored messages that no message of `changed` has, in stored order.
std::vector<std::string> removed_message_ids(const std::vector<types::Message>& stored,
                                             const std::vector<types::Message>& changed);

// Writes `changed` over `stored` in one transaction; nothing stays written when it fails. The
// error is the full "Database error: ..." text.
Status save_thread_change(sqlite::Connection& db, const types::Thread& stored, const types::Thread& changed);

}  // namespace morvellan_server::persistence::store
