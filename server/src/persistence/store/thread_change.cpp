#include "persistence/store/internal/thread_change.h"

#include <string_view>
#include <unordered_set>

#include "persistence/db_error.h"
#include "persistence/store/internal/statements.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::store {

std::vector<std::size_t> changed_message_indices(const types::MessageList& stored, const types::MessageList& changed) {
    std::vector<std::size_t> out;
    for (const std::size_t i : changed.unshared_positions(stored)) {
        if (i >= stored.size() || !(stored[i] == changed[i])) out.push_back(i);
    }
    return out;
}

std::vector<std::string> removed_message_ids(const types::MessageList& stored, const types::MessageList& changed) {
    // Most changes leave every message where it was, so the same position answers first; the set
    // is only built when a message moved, keeping long chats linear.
    std::unordered_set<std::string_view> kept;
    bool kept_built = false;
    std::vector<std::string> out;
    for (const std::size_t i : stored.unshared_positions(changed)) {
        const std::string& id = stored[i].id;
        if (i < changed.size() && changed[i].id == id) continue;
        if (!kept_built) {
            for (const types::Message& m : changed) kept.insert(m.id);
            kept_built = true;
        }
        if (!kept.contains(id)) out.push_back(id);
    }
    return out;
}

Status save_thread_change(sqlite::Connection& db, const types::Thread& stored, const types::Thread& changed) {
    const std::vector<std::size_t> indices = changed_message_indices(stored.messages, changed.messages);
    const std::vector<std::string> removed = removed_message_ids(stored.messages, changed.messages);

    return in_transaction(db, [&](sqlite::Transaction& tx) -> Status {
        MV_TRY(threads::upsert_thread(tx, changed));
        for (const std::string& id : removed) {
            MV_TRY(store::run_statement(db, "DELETE FROM messages WHERE id = ?1 AND thread_id = ?2", id, changed.id));
        }
        for (std::size_t i : indices) MV_TRY(threads::upsert_message(tx, changed.id, i, changed.messages[i]));
        return {};
    });
}

}  // namespace morvellan_server::persistence::store
