// Rows of the messages table: one message a row, ordered within its chat by position.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Whether a message's row may already be stored at its position. When it may, an UPDATE that leaves
// the (thread_id, position) index alone is tried first; a row known not to be there (a new chat's,
// or one just missed there) goes straight to the upsert, which is right in either case.
enum class InPlace { Maybe, No };

// Inside the caller's transaction. The caller gives the chat and the message's index in it. A
// stored message keeps its thread_id, role and created_at.
Status upsert_message(sqlite::Transaction& tx, std::string_view thread_id, std::size_t position,
                      const types::Message& message, InPlace in_place = InPlace::Maybe);

// The columns of a message row that change after it is first written, one bit each.
enum class MessageColumn : std::uint32_t {
    Text = 1 << 0,
    Status = 1 << 1,
    Tools = 1 << 2,
    Plan = 1 << 3,
    Files = 1 << 4,
    Error = 1 << 5,
    Approvals = 1 << 6,
    Attachments = 1 << 7,
    Steer = 1 << 8,
    FinishedAt = 1 << 9,
    Usage = 1 << 10,
    Queued = 1 << 11,
    Parts = 1 << 12,
    CutOff = 1 << 13,
    Refusal = 1 << 14,
    Turn = 1 << 15,
    Checks = 1 << 16,
};
using MessageColumns = std::uint32_t;
inline constexpr MessageColumns kAllMessageColumns = (1u << 17) - 1;
constexpr MessageColumns operator|(MessageColumn a, MessageColumn b) {
    return static_cast<MessageColumns>(a) | static_cast<MessageColumns>(b);
}
constexpr MessageColumns operator|(MessageColumns a, MessageColumn b) { return a | static_cast<MessageColumns>(b); }

// Writes only `columns` of the message's row, inside the caller's transaction, when the row is
// stored at `position`; false (nothing written) when it is not, for the caller to upsert it whole.
// Only for a row that holds everything else the message does.
Result<bool> update_message_columns(sqlite::Transaction& tx, std::size_t position, const types::Message& message,
                                    MessageColumns columns);

}  // namespace morvellan_server::persistence::threads
