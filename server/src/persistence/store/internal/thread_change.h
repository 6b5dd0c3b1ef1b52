// What one change of a chat writes: the chat row, the message rows that differ at their position,
// and the deletion of the messages that left the chat, in one transaction.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "persistence/sqlite/connection.h"
#include "result.h"
#include "types/message_list.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store {

// Positions of `changed` whose message is new there or differs from the stored one, ascending.
// Messages are compared by position, never matched by id; one still shared with the stored list is
// unchanged without a comparison.
std::vector<std::size_t> changed_message_indices(const types::MessageList& stored, const types::MessageList& changed);

// Ids of the stored messages that no message of `changed` has, in stored order.
std::vector<std::string> removed_message_ids(const types::MessageList& stored, const types::MessageList& changed);

// Writes `changed` over `stored` in one transaction; nothing stays written when it fails. The
// error is the full "Database error: ..." text.
Status save_thread_change(sqlite::Connection& db, const types::Thread& stored, const types::Thread& changed);

}  // namespace morvellan_server::persistence::store
