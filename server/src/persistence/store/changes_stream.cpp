#include "persistence/store/changes_stream.h"

#include <cassert>
#include <cstddef>
#include <utility>

#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::store {

std::optional<std::size_t> position_from_end(const types::MessageList& messages, std::string_view id) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].id == id) return i;
    }
    return std::nullopt;
}

namespace {

#ifndef NDEBUG
// A copy of the chat's own fields, for checking what an event changed. The messages are set aside
// meanwhile, so no message comes to be shared (and cloned by the next edit).
types::Thread without_messages(types::Thread& chat) {
    types::MessageList messages = std::move(chat.messages);
    types::Thread fields = chat;
    chat.messages = std::move(messages);
    return fields;
}
#endif

}  // namespace

Status Store::save_stream_update(std::string_view id, const StreamTarget& target,
                                 const std::function<void(types::Thread&)>& apply) {
    if (target.removes_message) return update_thread(id, apply);
    std::lock_guard guard(lock_);
    Stored* found = find_locked(id);
    if (found == nullptr) return {};
    types::Thread& stored = found->chat;
    const std::size_t count = stored.messages.size();
#ifndef NDEBUG
    const types::Thread fields_before = without_messages(stored);
#endif
    apply(stored);
    assert((target.chat_row || without_messages(stored) == fields_before) && "apply changed the chat's own fields");
    const std::optional<std::size_t> position =
        target.message_id ? position_from_end(stored.messages, *target.message_id) : std::nullopt;
    found->kept.note_in_place(stored.messages, count, position);
    assert(found->kept == SummaryIndex(stored.messages) && "apply changed a message it does not name");
    // After a failed write memory may hold chat fields the row lacks: the next write carries them.
    const bool chat_row = target.chat_row || found->row_behind;
    if (!chat_row && !position) return {};
    Status written = in_transaction(connection_, [&](sqlite::Transaction& tx) -> Status {
        if (chat_row) MV_TRY(threads::upsert_thread(tx, stored));
        if (position) MV_TRY(threads::upsert_message(tx, stored.id, *position, stored.messages[*position]));
        return {};
    });
    found->row_behind = !written;
    return written;
}

}  // namespace morvellan_server::persistence::store
