#include "persistence/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "persistence/sqlite/statement.h"
#include "system/text_map.h"

namespace morvellan_server::persistence::sqlite {

struct StatementCache {
    struct Entry {
        Statement statement;
        bool lent = false;
    };
    system::TextMap<Entry> entries;
};

CachedStatement::CachedStatement(Statement&& own) : own_(std::move(own)) { statement_ = &*own_; }

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : own_(std::move(other.own_)),
      statement_(own_ ? &*own_ : std::exchange(other.statement_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {
    other.statement_ = nullptr;
}

CachedStatement::~CachedStatement() {
    if (statement_ != nullptr && !own_) statement_->reset();
    if (lent_ != nullptr) *lent_ = false;
}

Connection::Connection(sqlite3* db) : db_(db) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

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

Status Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max());
    if (sqlite3_busy_timeout(db_.get(), static_cast<int>(ms)) != SQLITE_OK) return fail(last_error());
    return {};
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

Result<CachedStatement> Connection::cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<StatementCache>();
    auto it = cache_->entries.find(sql);
    if (it == cache_->entries.end()) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        if (rc != SQLITE_OK) return fail(last_error());
        if (raw == nullptr) return fail("the statement is empty");
        it = cache_->entries.emplace(std::string(sql), StatementCache::Entry{Statement(db_.get(), raw)}).first;
    }
    StatementCache::Entry& entry = it->second;
    if (entry.lent) {
        Statement fresh = MV_TRY(prepare(sql));
        return CachedStatement(std::move(fresh));
    }
    entry.lent = true;
    return CachedStatement(&entry.statement, &entry.lent);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_.get()); }

}  // namespace morvellan_server::persistence::sqlite
