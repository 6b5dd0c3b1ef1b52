#include "persistence/migrations/runner.h"

#include <cstdio>
#include <string>
#include <vector>

#include "persistence/db_error.h"
#include "persistence/migrations/list.h"
#include "persistence/sqlite/statement.h"
#include "persistence/sqlite/transaction.h"

namespace morvellan_server::persistence::migrations {

namespace {

constexpr std::string_view kRecordMigration =
    "INSERT INTO schema_migrations (id, name, applied_at) VALUES (?1, ?2, unixepoch())";

struct Recorded {
    std::uint32_t number;
    std::string name;
};

// Appended piece by piece: GCC 12 misreads long chains of string + at -O2 (array-bounds).
std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) out.append(p);
    return out;
}

Error newer_database(std::uint64_t version, std::size_t known) {
    return fail(join({kDbErrorPrefix, "the database is at schema version ", std::to_string(version),
                      ", newer than this version of Morvellan understands (", std::to_string(known),
                      "). Update Morvellan to open it."}));
}

Error mismatch(const Recorded& row, const Migration& expected) {
    return fail(join({kDbErrorPrefix, "the database's migration ", std::to_string(row.number), " is \"", row.name,
                      "\", but this version has \"", expected.name,
                      "\" there. It was probably written by a different build."}));
}

Error migration_failed(const Migration& m, Error&& error) {
    char number[16];
    std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(m.number));
    return fail(join({kDbErrorPrefix, "migration ", number, "_", m.name, " failed: ", error.message}));
}

Result<std::uint64_t> read_count(sqlite::Connection& db, std::string_view sql) {
    auto st = MV_TRY(db.prepare(sql));
    auto row = MV_TRY(st.step());
    if (!row) return fail("the query returned no row");
    return st.unsigned_integer(0);
}

Status record(sqlite::Connection& db, const Migration& m) {
    auto st = MV_TRY(db.prepare(kRecordMigration));
    MV_TRY(st.bind_all(m.number, m.name));
    return st.run();
}

// A database made before migrations were recorded: its user_version says how many it received.
Status adopt(sqlite::Connection& db, std::span<const Migration> list, std::uint64_t version) {
    auto record_all = [&](sqlite::Transaction&) -> Status {
        for (std::uint64_t i = 0; i < version; ++i) MV_TRY(record(db, list[i]));
        return {};
    };
    MV_TRY_WITH(sqlite::run_in_transaction(db, record_all), db_failure);
    return {};
}

Result<std::vector<Recorded>> read_recorded(sqlite::Connection& db) {
    auto st = MV_TRY(db.prepare("SELECT id, name FROM schema_migrations ORDER BY id"));
    std::vector<Recorded> rows;
    MV_TRY(st.append_rows(rows, [](const sqlite::Statement& row) -> Result<Recorded> {
        return Recorded{MV_TRY(row.unsigned32(0)), MV_TRY(row.text(1))};
    }));
    return rows;
}

// Script, record and stamp in one transaction, so a database never has one without the others.
Status apply(sqlite::Connection& db, const Migration& m) {
    auto steps = [&](sqlite::Transaction&) -> Status {
        MV_TRY(db.execute(m.sql));
        MV_TRY(record(db, m));
        // PRAGMA takes no parameters; the number is the list's own constant.
        return db.execute("PRAGMA user_version = " + std::to_string(m.number));
    };
    MV_TRY_WITH(sqlite::run_in_transaction(db, steps), [&](Error e) { return migration_failed(m, std::move(e)); });
    return {};
}

}  // namespace

Result<std::uint64_t> run_migrations(sqlite::Connection& db) {
    const std::span<const Migration> list = all();

    MV_TRY_WITH(db.execute("CREATE TABLE IF NOT EXISTS schema_migrations ("
                           "id INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)"),
                db_failure);

    auto count = MV_TRY_WITH(read_count(db, "SELECT COUNT(*) FROM schema_migrations"), db_failure);
    if (count == 0) {
        auto version = MV_TRY_WITH(read_count(db, "PRAGMA user_version"), db_failure);
        if (version > list.size()) return newer_database(version, list.size());
        if (version != 0) {
            MV_TRY(adopt(db, list, version));
        }
    }

    auto recorded = MV_TRY_WITH(read_recorded(db), db_failure);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (i >= list.size()) return newer_database(i + 1, list.size());
        const Recorded& row = recorded[i];
        if (row.number != list[i].number || row.name != list[i].name) return mismatch(row, list[i]);
    }

    const std::size_t applied = recorded.size();
    for (std::size_t i = applied; i < list.size(); ++i) {
        MV_TRY(apply(db, list[i]));
    }
    return static_cast<std::uint64_t>(applied);
}

}  // namespace morvellan_server::persistence::migrations
