#include "persistence/threads/thread_rows.h"

#include <string>

#include "persistence/columns.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/side_keys.h"

namespace morvellan_server::persistence::threads {

Result<types::Thread> thread_from_row(const sqlite::Statement& row) {
    using namespace columns;
    FirstError take;
    types::Thread t;
    t.id = take(row.text(0));
    t.projectId = take(row.optional_text(1));
    t.title = take(row.text(2));
    t.agent = take(enum_from_text<types::AgentKind>(row, 3));
    t.model = take(row.optional_text(4));
    t.sessionId = take(row.optional_text(5));
    t.createdAt = take(row.unsigned_integer(6));
    t.accessMode = take(enum_from_text<types::AccessMode>(row, 7));
    t.goal = take(record_column<types::Goal>(row, 8));
    t.position = take(row.integer(9));
    t.folderId = take(row.optional_text(10));
    t.effort = take(row.optional_text(11));
    t.archivedAt = take(row.optional_unsigned(12));
    t.parent = take(record_column<types::ThreadParent>(row, 13));
    t.planMode = take(row.flag(14));
    t.slashCommands = take(list_column<types::ProviderSlashCommand>(row, 15));
    t.importedFrom = take(row.optional_text(16));
    t.contextPending = take(row.flag(17));
    t.role = take(row.optional_text(18));
    t.role_pending = take(row.flag(19));
    if (take.failed()) return std::move(take).take();
    return t;
}

Status upsert_thread(sqlite::Transaction& tx, const types::Thread& t) {
    using columns::enum_text;
    using columns::to_json;
    auto st = MV_TRY(tx.connection().cached(
        "INSERT INTO threads (id, project_id, title, agent, model, session_id, created_at, access_mode, "
        "goal, "
        "position, folder_id, effort, archived_at, parent, plan_mode, slash_commands, imported_from, "
        "context_pending, role, role_pending) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
        "ON CONFLICT (id) DO UPDATE SET project_id = excluded.project_id, title = excluded.title, "
        "agent = excluded.agent, model = excluded.model, session_id = excluded.session_id, "
        "access_mode = excluded.access_mode, goal = excluded.goal, effort = excluded.effort, "
        "archived_at = excluded.archived_at, parent = excluded.parent, plan_mode = excluded.plan_mode, "
        "slash_commands = excluded.slash_commands, imported_from = excluded.imported_from, "
        "context_pending = excluded.context_pending, role = excluded.role, role_pending = "
        "excluded.role_pending"));
    MV_TRY(st->bind_all(t.id, t.projectId, t.title, enum_text(t.agent), t.model, t.sessionId, t.createdAt,
                        enum_text(t.accessMode), to_json(t.goal), t.position, t.folderId, t.effort, t.archivedAt,
                        to_json(t.parent), t.planMode, to_json(t.slashCommands), t.importedFrom, t.contextPending,
                        t.role, t.role_pending));
    MV_TRY(st->run());

    const auto keys = side_keys(t.id);
    const std::optional<std::string> one = std::string("1"), none;
    const std::optional<std::string> values[4] = {
        t.compactWindow ? std::optional<std::string>(std::to_string(*t.compactWindow)) : none,
        to_json(t.background),
        t.favorite ? one : none,
        t.pinned ? one : none,
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        MV_TRY(write_side_key(tx, keys[i], values[i]));
    }
    return {};
}

Status upsert_thread_with_messages(sqlite::Transaction& tx, const types::Thread& thread) {
    MV_TRY(upsert_thread(tx, thread));
    for (std::size_t i = 0; i < thread.messages.size(); ++i) {
        MV_TRY(upsert_message(tx, thread.id, i, thread.messages[i], InPlace::No));
    }
    return {};
}

}  // namespace morvellan_server::persistence::threads
