#include "persistence/store/internal/legacy_files.h"

#include <optional>
#include <string>
#include <system_error>

#include "folders.h"
#include "persistence/db_error.h"
#include "persistence/settings/settings_rows.h"
#include "persistence/store/internal/statements.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/thread_rows.h"
#include "settings/settings.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store {

namespace fs = std::filesystem;
using Settings = morvellan_server::settings::Settings;

namespace {

// The database's companions come first and the database last: a move cut short then leaves the
// database, and with it every committed page still in its WAL, in the old folder, and the next
// start moves the rest. The other way round, the next start would find the database alone in the
// new folder and open it without the WAL that holds its last commits.
constexpr std::string_view kMovedFiles[] = {
    "morvellan.db-wal",  "morvellan.db-shm", "settings.json", "threads.json",
    "settings.json.bak", "threads.json.bak", "morvellan.db",
};

bool has_metadata(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// The single agent of the oldest versions becomes the agent list.
void adopt_single_agent(Settings& s) {
    if (!s.agents.empty()) return;
    if (s.agent) s.agents.push_back(*s.agent);
    s.agent.reset();
}

}  // namespace

Status move_store_files(const fs::path& old_folder, const fs::path& new_folder) {
    if (same_path(old_folder, new_folder)) return {};  // compared component by component
    if (has_metadata(new_folder / "morvellan.db")) return {};
    std::error_code ec;
    if (!fs::is_directory(old_folder, ec)) return {};
    MV_TRY_WITH(system::fs::create_private_folders(new_folder),
                [](Error e) { return fail(db_error_text(std::move(e))); });
    for (std::string_view name : kMovedFiles) {
        const fs::path from = old_folder / name;
        if (!has_metadata(from)) continue;
        fs::rename(from, new_folder / name, ec);
        if (ec) return fail(db_error_text(ec));
    }
    fs::remove(old_folder, ec);  // only when empty; anything else left there keeps it
    return {};
}

void retire_legacy_file(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) {
        if (!has_metadata(path)) continue;
        fs::path retired = path;
        retired.replace_extension("json.bak");
        std::error_code ec;
        fs::rename(path, retired, ec);
    }
}

Status import_legacy_json(sqlite::Connection& db, const fs::path& data_folder) {
    const fs::path settings_path = data_folder / "settings.json";
    const fs::path threads_path = data_folder / "threads.json";
    if (!has_metadata(settings_path) && !has_metadata(threads_path)) return {};

    Settings old_settings;
    if (auto text = system::fs::read_whole_file(settings_path)) {
        if (auto parsed = morvellan_server::settings::from_json(*text)) old_settings = std::move(*parsed);
    }
    adopt_single_agent(old_settings);

    std::vector<types::Thread> chats;
    if (auto text = system::fs::read_whole_file(threads_path)) {
        if (auto parsed = types::threads_from_json(*text)) chats = std::move(*parsed);
    }

    MV_TRY(in_transaction(db, [&](sqlite::Transaction& tx) -> Status {
        MV_TRY(persistence::settings::save_settings(tx, old_settings));
        for (const types::Thread& chat : chats) {
            MV_TRY(threads::upsert_thread_with_messages(tx, chat));
        }
        return {};
    }));
    retire_legacy_file({settings_path, threads_path});
    return {};
}

}  // namespace morvellan_server::persistence::store
