#include "persistence/threads/load.h"

#include <memory>
#include <string>
#include <unordered_map>

#include "persistence/columns.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/side_keys.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::threads {

namespace {

using SideKeys = std::unordered_map<std::string, std::string>;

Result<SideKeys> load_side_keys(sqlite::Connection& db) {
    auto st = MV_TRY(
        db.prepare("SELECT key, value FROM app_state WHERE key LIKE 'compact-window:%' OR key LIKE 'chat-background:%' "
                   "OR key LIKE 'favorite:%' OR key LIKE 'pinned:%'"));
    SideKeys keys;
    MV_TRY(st.each_row([&](const sqlite::Statement& row) -> Status {
        columns::FirstError take;
        std::string key = take(row.text(0));
        std::string value = take(row.text(1));
        if (take.failed()) return std::move(take).take();
        keys.insert_or_assign(std::move(key), std::move(value));
        return {};
    }));
    return keys;
}

void apply_side_keys(types::Thread& t, const SideKeys& keys) {
    const auto names = side_keys(t.id);
    if (auto it = keys.find(names[0]); it != keys.end()) t.compactWindow = parse_compact_window(it->second);
    if (auto it = keys.find(names[1]); it != keys.end()) {
        t.background = columns::record_from_json<types::ChatBackground>(it->second);
    }
    t.favorite = keys.contains(names[2]);
    t.pinned = keys.contains(names[3]);
}

}  // namespace

Result<std::vector<types::Thread>> load_threads(sqlite::Connection& db) {
    std::vector<types::Thread> chats;
    {
        auto st =
            MV_TRY(db.prepare("SELECT id, project_id, title, agent, model, session_id, created_at, access_mode, goal, "
                              "position, "
                              "folder_id, effort, archived_at, parent, plan_mode, slash_commands, imported_from, "
                              "context_pending, "
                              "role, role_pending FROM threads ORDER BY position"));
        MV_TRY(st.append_rows(chats, thread_from_row));
    }

    auto keys = MV_TRY(load_side_keys(db));
    for (types::Thread& chat : chats) apply_side_keys(chat, keys);

    auto st = MV_TRY(
        db.prepare("SELECT id, role, text, created_at, status, tools, plan, files, error, approvals, attachments, "
                   "steer, "
                   "finished_at, usage, queued, parts, cut_off, refusal, turn, checks "
                   "FROM messages WHERE thread_id = ?1 ORDER BY position"));
    for (types::Thread& chat : chats) {
        st.reset();
        MV_TRY(st.bind(1, chat.id));
        MV_TRY(st.each_row([&](const sqlite::Statement& row) -> Status {
            auto message = std::make_shared<types::Message>();
            MV_TRY(message_from_row(row, *message));
            chat.messages.push_back(std::move(message));
            return {};
        }));
    }
    return chats;
}

}  // namespace morvellan_server::persistence::threads
