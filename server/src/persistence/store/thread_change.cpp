#include "persistence/store/thread_change.h"

#include <string_view>
#include <unordered_set>

#include "persistence/db_error.h"
#include "persistence/sqlite/transaction.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::store {

std::vector<std::size_t> changed_message_indices(const types::MessageList& stored,
                                                 const types::MessageList& changed) {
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

    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(db_error_text(std::move(tx).take_error()));
    Status s = threads::upsert_thread(*tx, changed);
    if (s && !removed.empty()) {
        auto st = db.prepare("DELETE FROM messages WHERE id = ?1 AND thread_id = ?2");
        if (!st) s = std::move(st).take_error();
        for (std::size_t i = 0; s && i < removed.size(); ++i) {
            st->reset();
            s = st->bind_all(removed[i], changed.id);
            if (s) s = st->run();
        }
    }
    for (std::size_t i = 0; s && i < indices.size(); ++i) {
        s = threads::upsert_message(*tx, changed.id, indices[i], changed.messages[indices[i]]);
    }
    if (s) s = tx->commit();
    // The transaction rolls back on its way out when anything above failed.
    if (!s) return fail(db_error_text(std::move(s).take_error()));
    return {};
}

}  // namespace morvellan_server::persistence::store
