#include <cstddef>

#include "persistence/store/statements.h"
#include "persistence/store/store.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::store {

namespace {

// The position of the message with this id; searched from the end, where a running reply is.
std::optional<std::size_t> position_from_end(const types::Thread& chat, std::string_view message_id) {
    const auto& messages = chat.messages;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].id == message_id) return i;
    }
    return std::nullopt;
}

}  // namespace

Status Store::save_stream_update(std::string_view id, const StreamTarget& target,
                                 const std::function<void(types::Thread&)>& apply) {
    if (target.removes_message) return update_thread(id, apply);
    std::lock_guard guard(lock_);
    types::Thread* stored = find_locked(id);
    if (stored == nullptr) return {};
    apply(*stored);
    const std::optional<std::size_t> position =
        target.message_id ? position_from_end(*stored, *target.message_id) : std::nullopt;
    return in_transaction(connection_, [&](sqlite::Transaction& tx) -> Status {
        MV_TRY(threads::upsert_thread(tx, *stored));
        if (position) MV_TRY(threads::upsert_message(tx, stored->id, *position, stored->messages[*position]));
        return {};
    });
}

}  // namespace morvellan_server::persistence::store
