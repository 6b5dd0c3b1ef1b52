#include "persistence/sqlite/connection.h"

#include <sqlite3.h>

#include <string>

#include "persistence/sqlite/statement.h"

namespace morvellan_server::persistence::sqlite {

void Connection::Closer::operator()(sqlite3* db) const {
    // The _v2 form defers the close until a forgotten statement is finalised instead of failing.
    sqlite3_close_v2(db);
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    flags |= mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return fail(message + ": " + path.string());
    }
    sqlite3_extended_result_codes(db, 1);
    return connection;
}

Status Connection::execute(std::string_view sql) {
    while (!sql.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
        if (rc != SQLITE_OK) return fail(last_error());
        sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
        if (raw == nullptr) continue;  // only white space or a comment was left
        Statement statement(db_.get(), raw);
        MV_TRY(statement.run());
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return fail(last_error());
    if (raw == nullptr) return fail("the statement is empty");
    return Statement(db_.get(), raw);
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_.get()) == 0;
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_.get());
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_.get());
}

std::string Connection::last_error() const {
    return sqlite3_errmsg(db_.get());
}

}  // namespace morvellan_server::persistence::sqlite
