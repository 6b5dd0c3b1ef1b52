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

Error plain(Error&& error) {
    return fail(db_error_text(std::move(error)));
}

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
    return fail(join({kDbErrorPrefix, "the database's migration ", std::to_string(row.number), " is \"",
                      row.name, "\", but this version has \"", expected.name,
                      "\" there. It was probably written by a different build."}));
}

Error migration_failed(const Migration& m, Error&& error) {
    char number[16];
    std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(m.number));
    return fail(join({kDbErrorPrefix, "migration ", number, "_", m.name, " failed: ", error.message}));
}

Result<std::uint64_t> read_count(sqlite::Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return std::move(st).take_error();
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return fail("the query returned no row");
    return st->unsigned_integer(0);
}

Status record(sqlite::Connection& db, const Migration& m) {
    auto st = db.prepare(kRecordMigration);
    if (!st) return std::move(st).take_error();
    if (Status s = st->bind_all(m.number, m.name); !s) return s;
    return st->run();
}

// A database made before migrations were recorded: its user_version says how many it received.
Status adopt(sqlite::Connection& db, std::span<const Migration> list, std::uint64_t version) {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return plain(std::move(tx).take_error());
    for (std::uint64_t i = 0; i < version; ++i) {
        if (Status s = record(db, list[i]); !s) return plain(std::move(s).take_error());
    }
    if (Status s = tx->commit(); !s) return plain(std::move(s).take_error());
    return {};
}

Result<std::vector<Recorded>> read_recorded(sqlite::Connection& db) {
    auto st = db.prepare("SELECT id, name FROM schema_migrations ORDER BY id");
    if (!st) return std::move(st).take_error();
    std::vector<Recorded> rows;
    Status s = st->each_row([&](sqlite::Statement& row) -> Status {
        auto number = row.unsigned32(0);
        if (!number) return std::move(number).take_error();
        auto name = row.text(1);
        if (!name) return std::move(name).take_error();
        rows.push_back({*number, std::move(*name)});
        return {};
    });
    if (!s) return std::move(s).take_error();
    return rows;
}

// Script, record and stamp in one transaction, so a database never has one without the others.
Status apply(sqlite::Connection& db, const Migration& m) {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return plain(std::move(tx).take_error());
    Status s = db.execute(m.sql);
    if (s) s = record(db, m);
    // PRAGMA takes no parameters; the number is the list's own constant.
    if (s) s = db.execute("PRAGMA user_version = " + std::to_string(m.number));
    if (s) s = tx->commit();
    if (!s) return migration_failed(m, std::move(s).take_error());
    return {};
}

}  // namespace

Result<std::uint64_t> run_migrations(sqlite::Connection& db) {
    const std::span<const Migration> list = all();

    Status created = db.execute(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "id INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
    if (!created) return plain(std::move(created).take_error());

    auto count = read_count(db, "SELECT COUNT(*) FROM schema_migrations");
    if (!count) return plain(std::move(count).take_error());
    if (*count == 0) {
        auto version = read_count(db, "PRAGMA user_version");
        if (!version) return plain(std::move(version).take_error());
        if (*version > list.size()) return newer_database(*version, list.size());
        if (*version != 0) {
            if (Status s = adopt(db, list, *version); !s) return std::move(s).take_error();
        }
    }

    auto recorded = read_recorded(db);
    if (!recorded) return plain(std::move(recorded).take_error());
    for (std::size_t i = 0; i < recorded->size(); ++i) {
        if (i >= list.size()) return newer_database(i + 1, list.size());
        const Recorded& row = (*recorded)[i];
        if (row.number != list[i].number || row.name != list[i].name) return mismatch(row, list[i]);
    }

    const std::size_t applied = recorded->size();
    for (std::size_t i = applied; i < list.size(); ++i) {
        if (Status s = apply(db, list[i]); !s) return std::move(s).take_error();
    }
    return static_cast<std::uint64_t>(applied);
}

}  // namespace morvellan_server::persistence::migrations
