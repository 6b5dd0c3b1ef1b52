// Rows of the threads table: one chat a row, its side keys in app_state beside it.
#pragma once

#include "persistence/sqlite/statement.h"
#include "persistence/sqlite/transaction.h"
#include "result.h"
#include "types/thread.h"

namespace morvellan_server::persistence::threads {

// The 20 columns in table order. The chat comes without messages, compact window, background,
// favourite or pinned: the loader adds those.
Result<types::Thread> thread_from_row(const sqlite::Statement& row);

// The row and the four side keys, never the messages: five statements, inside the caller's
// transaction. A stored chat keeps its created_at, position and folder_id.
Status upsert_thread(sqlite::Transaction& tx, const types::Thread& thread);

// The chat row and every one of its message rows, inside the caller's transaction: for a chat being
// added, whose message rows are taken as not stored yet (one that is stored is still written right).
Status upsert_thread_with_messages(sqlite::Transaction& tx, const types::Thread& thread);

}  // namespace morvellan_server::persistence::threads
