// Adding, clearing, deleting and reordering chats: outside the change routine, each with its own
// statements, and memory changed only after the commit.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "persistence/columns.h"
#include "persistence/store/internal/app_state.h"
#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/side_keys.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::store {

namespace {

Status delete_side_keys(sqlite::Connection& db, std::string_view chat_id) {
    for (const std::string& key : threads::side_keys(chat_id)) {
        MV_TRY(delete_app_state(db, key));
    }
    return {};
}

// Whether a stored row already holds the imported chat's session, or its source.
Result<bool> holds_import(sqlite::Transaction& tx, const types::Thread& chat) {
    if (chat.importedFrom) {
        auto st = MV_TRY(tx.connection().cached("SELECT 1 FROM threads WHERE imported_from = ?1 LIMIT 1"));
        MV_TRY(st->bind_all(*chat.importedFrom));
        return st->step();
    }
    if (!chat.sessionId) return false;
    auto st = MV_TRY(tx.connection().cached("SELECT 1 FROM threads WHERE agent = ?1 AND session_id = ?2 LIMIT 1"));
    MV_TRY(st->bind_all(columns::enum_text(chat.agent), *chat.sessionId));
    return st->step();
}

// A stored id would have its row written over and the chat kept twice in memory.
template <class StoredChats>
Status check_new_ids(const std::vector<types::Thread>& chats, const StoredChats& stored) {
    std::unordered_set<std::string_view> ids;
    for (const types::Thread& chat : chats) {
        if (!ids.insert(chat.id).second) return fail("The chat " + chat.id + " is given twice");
    }
    for (const auto& s : stored) {
        if (ids.contains(s.chat.id)) return fail("A chat with the id " + s.chat.id + " already exists");
    }
    return {};
}

}  // namespace

Result<std::uint32_t> Store::insert_imported_threads(std::vector<types::Thread> chats) {
    std::lock_guard guard(lock_);
    MV_TRY(check_new_ids(chats, threads_));
    // Room made before the commit, so that nothing after it can fail.
    std::vector<Stored> added;
    added.reserve(chats.size());
    threads_.reserve(threads_.size() + chats.size());
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction& tx) -> Status {
        for (types::Thread& chat : chats) {
            if (MV_TRY(holds_import(tx, chat))) continue;
            MV_TRY(threads::upsert_thread_with_messages(tx, chat));
            added.emplace_back(std::move(chat));
        }
        return {};
    }));
    const auto count = static_cast<std::uint32_t>(added.size());
    threads_.insert(threads_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return count;
}

Status Store::insert_threads(std::vector<types::Thread> chats) {
    std::lock_guard guard(lock_);
    MV_TRY(check_new_ids(chats, threads_));
    // Made before the commit, so that nothing after it can fail.
    std::vector<Stored> added;
    added.reserve(chats.size());
    for (types::Thread& chat : chats) added.emplace_back(std::move(chat));
    threads_.reserve(threads_.size() + added.size());
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction& tx) -> Status {
        for (const Stored& s : added) {
            MV_TRY(threads::upsert_thread_with_messages(tx, s.chat));
        }
        return {};
    }));
    threads_.insert(threads_.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return {};
}

Status Store::clear_thread(std::string_view id) {
    std::lock_guard guard(lock_);
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction&) -> Status {
        MV_TRY(run_statement(connection_, "DELETE FROM messages WHERE thread_id = ?1", id));
        return run_statement(connection_, "UPDATE threads SET session_id = NULL, goal = NULL WHERE id = ?1", id);
    }));
    if (Stored* s = find_locked(id)) {
        s->chat.messages.clear();
        s->kept.clear();
        s->chat.sessionId.reset();
        s->chat.goal.reset();
    }
    return {};
}

Status Store::dismiss_goal(std::string_view id, std::string_view marker) {
    std::lock_guard guard(lock_);
    Stored* s = find_locked(id);
    if (s == nullptr) return fail("Chat not found");
    const std::string key = std::string(kDismissedGoalPrefix) + std::string(id);
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction&) -> Status {
        MV_TRY(run_statement(connection_,
                             "INSERT INTO app_state (key, value) VALUES (?1, ?2) "
                             "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                             key, marker));
        return run_statement(connection_, "UPDATE threads SET goal = NULL WHERE id = ?1", id);
    }));
    s->chat.goal.reset();
    return {};
}

// One transaction: a chat whose row went while its side keys stayed would linger in memory, and
// the next change of it would write the row back without its messages.
Status Store::delete_thread(std::string_view id) {
    std::lock_guard guard(lock_);
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction&) -> Status {
        // The chat's messages go with it through the foreign key's cascade.
        MV_TRY(run_statement(connection_, "DELETE FROM threads WHERE id = ?1", id));
        return delete_side_keys(connection_, id);
    }));
    std::erase_if(threads_, [&](const Stored& s) { return s.chat.id == id; });
    return {};
}

Status Store::delete_project_threads(std::string_view project_id) {
    std::lock_guard guard(lock_);
    auto of_project = [&](const auto& item) { return item.projectId == project_id; };
    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction&) -> Status {
        MV_TRY(run_statement(connection_, "DELETE FROM threads WHERE project_id = ?1", project_id));
        for (const Stored& s : threads_) {
            if (!of_project(s.chat)) continue;
            MV_TRY(delete_side_keys(connection_, s.chat.id));
        }
        return run_statement(connection_, "DELETE FROM folders WHERE project_id = ?1", project_id);
    }));
    std::erase_if(threads_, [&](const Stored& s) { return of_project(s.chat); });
    std::erase_if(folders_, of_project);
    return {};
}

Status Store::reorder_threads(const std::vector<std::string>& listed, const std::optional<std::string>& folder) {
    std::lock_guard guard(lock_);

    // A chat listed twice keeps its first place, so the rows and memory agree on its position.
    std::vector<std::string_view> ids;
    std::unordered_set<std::string_view> in_list;
    for (const std::string& id : listed) {
        if (in_list.insert(id).second) ids.push_back(id);
    }

    // The container is the first listed chat's project with the target folder. Its archived chats
    // are out of the task list, so they keep their slots among the listed ones.
    std::vector<const types::Thread*> selection;
    const Stored* first = ids.empty() ? nullptr : find_locked(ids.front());
    if (first != nullptr) {
        const std::optional<std::string> project = first->chat.projectId;
        for (const Stored& s : threads_) {
            const types::Thread& t = s.chat;
            if (t.projectId != project || t.folderId != folder) continue;
            if (t.archivedAt || in_list.contains(t.id)) selection.push_back(&t);
        }
        std::stable_sort(selection.begin(), selection.end(),
                         [](const types::Thread* a, const types::Thread* b) { return a->position < b->position; });
    }
    std::vector<std::string_view> order;
    std::size_t next = 0;
    for (const types::Thread* t : selection) {
        if (t->archivedAt && !in_list.contains(t->id)) {
            order.push_back(t->id);
        } else {
            order.push_back(ids[next++]);
        }
    }
    order.insert(order.end(), ids.begin() + static_cast<std::ptrdiff_t>(next), ids.end());

    MV_TRY(in_transaction(connection_, [&](sqlite::Transaction&) -> Status {
        for (std::size_t i = 0; i < order.size(); ++i) {
            MV_TRY(run_statement(connection_, "UPDATE threads SET position = ?1, folder_id = ?2 WHERE id = ?3",
                                 static_cast<std::int64_t>(i), folder, order[i]));
        }
        return {};
    }));

    std::unordered_map<std::string_view, std::int64_t> position;
    for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], static_cast<std::int64_t>(i));
    for (Stored& s : threads_) {
        types::Thread& t = s.chat;
        auto it = position.find(t.id);
        if (it == position.end()) continue;
        t.position = it->second;
        t.folderId = folder;
    }
    return {};
}

}  // namespace morvellan_server::persistence::store
