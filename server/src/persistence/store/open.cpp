// Opening the database and the store, with the fix-ups for what the last run left running.
#include <system_error>

#include "harness/tools/computer_use_switch.h"
#include "persistence/db_error.h"
#include "persistence/migrations/runner.h"
#include "persistence/settings/settings_rows.h"
#include "persistence/store/internal/legacy_files.h"
#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "persistence/threads/folders.h"
#include "persistence/threads/load.h"
#include "persistence/threads/thread_rows.h"
#include "provider/probe/configured_paths.h"

namespace morvellan_server::persistence::store {

namespace {

constexpr std::string_view kDatabaseFile = "morvellan.db";

// A goal that was running when the last run stopped waits for the user: paused, in memory and in
// its row, all chats in one transaction.
Status pause_active_goals(sqlite::Connection& db, std::vector<types::Thread>& chats) {
    std::vector<types::Thread*> running;
    for (types::Thread& t : chats) {
        if (t.goal && t.goal->status == types::GoalStatus::Active) running.push_back(&t);
    }
    if (running.empty()) return {};
    return in_transaction(db, [&](sqlite::Transaction& tx) -> Status {
        for (types::Thread* t : running) {
            t->goal->status = types::GoalStatus::Paused;
            MV_TRY(threads::upsert_thread(tx, *t));
        }
        return {};
    });
}

}  // namespace

Store::Store(Settings settings, std::vector<types::Thread> threads, std::vector<types::Folder> folders,
             sqlite::Connection connection)
    : settings_(std::move(settings)),
      threads_(std::move(threads)),
      folders_(std::move(folders)),
      connection_(std::move(connection)) {}

Result<sqlite::Connection> open_database(const std::filesystem::path& data_folder) {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    if (ec) return fail(db_error_text(ec));

    auto db = MV_TRY_WITH(sqlite::Connection::open(data_folder / kDatabaseFile), db_failure);
    MV_TRY_WITH(db.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"),
                db_failure);
    auto recorded = MV_TRY(migrations::run_migrations(db));
    if (recorded == 0) {
        MV_TRY(import_legacy_json(db, data_folder));
    }
    return db;
}

Result<std::unique_ptr<Store>> open_store(std::filesystem::path data_folder) {
    auto db = MV_TRY(open_database(data_folder));

    MV_TRY(run_one(db, "UPDATE messages SET status = ?1 WHERE status = ?2", "cancelled", "streaming"));

    auto loaded = MV_TRY_WITH(persistence::settings::load_settings(db), db_failure);
    // Published before the store, and with it the store lock, exists.
    provider::probe::set_configured_paths(loaded.agentPaths);
    harness::tools::set_computer_use_enabled(loaded.computerUse);

    auto chats = MV_TRY_WITH(threads::load_threads(db), db_failure);
    MV_TRY(pause_active_goals(db, chats));

    auto folders = MV_TRY_WITH(threads::load_folders(db), db_failure);

    return std::unique_ptr<Store>(
        new Store(std::move(loaded), std::move(chats), std::move(folders), std::move(db)));
}

}  // namespace morvellan_server::persistence::store
