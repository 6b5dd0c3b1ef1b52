#include "persistence/store/changes_stream.h"

#include <cassert>
#include <cstddef>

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

Status Store::save_stream_update(std::string_view id, const StreamTarget& target,
                                 const std::function<void(types::Thread&)>& apply) {
    if (target.removes_message) return update_thread(id, apply);
    std::lock_guard guard(lock_);
    Stored* found = find_locked(id);
    if (found == nullptr) return {};
    types::Thread& stored = found->chat;
    const std::size_t count = stored.messages.size();
    apply(stored);
    const std::optional<std::size_t> position =
        target.message_id ? position_from_end(stored.messages, *target.message_id) : std::nullopt;
    found->kept.note_in_place(stored.messages, count, position);
    assert(found->kept == SummaryIndex(stored.messages) && "apply changed a message it does not name");
    return in_transaction(connection_, [&](sqlite::Transaction& tx) -> Status {
        MV_TRY(threads::upsert_thread(tx, stored));
        if (position) MV_TRY(threads::upsert_message(tx, stored.id, *position, stored.messages[*position]));
        return {};
    });
}

}  // namespace morvellan_server::persistence::store
