// Opening the database and the store, with the fix-ups for what the last run left running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "persistence/db_error.h"
#include "persistence/migrations/runner.h"
#include "persistence/settings/settings_rows.h"
#include "persistence/store/internal/legacy_files.h"
#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "persistence/threads/folders.h"
#include "persistence/threads/load.h"
#include "persistence/threads/thread_rows.h"
#include "settings/keepers.h"
#include "system/fs/folders.h"
#include "system/os_error.h"

namespace morvellan_server::persistence::store {

namespace {

constexpr std::string_view kDatabaseFile = "morvellan.db";
constexpr std::chrono::milliseconds kBusyTimeout{5000};

Error db_failure(Error&& error) { return fail(db_error_text(std::move(error))); }

// Chats hold the users' code: the database is the owner's alone. SQLite gives its -wal and -shm
// files the database file's mode, so a new database starts as an empty 0600 file, and files that an
// earlier run left open to others are closed first.
Status make_database_private(const std::filesystem::path& data_folder) {
    const std::filesystem::path db = data_folder / kDatabaseFile;
    const int made = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) {
        ::close(made);
    } else if (errno != EEXIST) {
        return db_failure(system::os_error(errno));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = data_folder / (std::string(kDatabaseFile) + suffix);
        // Without blocking: something other than a file in its place (a pipe) is only looked at.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
            ::fchmod(fd, info.st_mode & 0700);
        }
        ::close(fd);
    }
    return {};
}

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

Store::Store(std::filesystem::path data_folder, Settings settings, std::vector<types::Thread> threads,
             std::vector<types::Folder> folders, sqlite::Connection connection)
    : data_folder_(std::move(data_folder)),
      settings_(std::move(settings)),
      folders_(std::move(folders)),
      connection_(std::move(connection)) {
    threads_.reserve(threads.size());
    for (types::Thread& chat : threads) threads_.emplace_back(std::move(chat));
}

Result<sqlite::Connection> open_database(const std::filesystem::path& data_folder) {
    MV_TRY_WITH(system::fs::create_private_folders(data_folder), db_failure);
    MV_TRY(make_database_private(data_folder));

    auto db = MV_TRY_WITH(sqlite::Connection::open(data_folder / kDatabaseFile), db_failure);
    // A connection still closing (the last run's server ending, or another reader) holds the lock
    // for a moment: waiting for it beats failing the opening.
    MV_TRY_WITH(db.set_busy_timeout(kBusyTimeout), db_failure);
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
    morvellan_server::settings::hand_on(loaded);

    auto chats = MV_TRY_WITH(threads::load_threads(db), db_failure);
    MV_TRY(pause_active_goals(db, chats));

    auto folders = MV_TRY_WITH(threads::load_folders(db), db_failure);

    return std::unique_ptr<Store>(
        new Store(std::move(data_folder), std::move(loaded), std::move(chats), std::move(folders), std::move(db)));
}

}  // namespace morvellan_server::persistence::store
