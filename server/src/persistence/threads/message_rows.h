// Rows of the messages table: one message a row, ordered within its chat by position.
#pragma once

#include <cstddef>
#include <string_view>

#include "persistence/sqlite/statement.h"
#include "persistence/sqlite/transaction.h"
#include "result.h"
#include "types/message.h"

namespace morvellan_server::persistence::threads {

// The loader's 20 columns: id, role, text, created_at, status, tools, plan, files, error,
// approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks.
// Read into `out`, a new message, where it is kept (no copy or move of the whole record).
Status message_from_row(const sqlite::Statement& row, types::Message& out);

// Inside the caller's transaction. The caller gives the chat and the message's index in it. A
// stored message keeps its thread_id, role and created_at.
Status upsert_message(sqlite::Transaction& tx, std::string_view thread_id, std::size_t position,
                      const types::Message& message);

}  // namespace morvellan_server::persistence::threads
