// One open SQLite database: the owner of the sqlite3 handle.
//
// Threads: the handle is opened with SQLITE_OPEN_FULLMUTEX, so SQLite serialises its own calls, but
// an error text belongs to the last call on the handle; callers therefore use one connection from
// one thread at a time (the store's lock guarantees it). Statements and transactions made from a
// connection belong to the thread that made them and must not outlive it. SQLite opens every file
// with O_CLOEXEC, so no descriptor leaks into child processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "persistence/sqlite/statement.h"
#include "result.h"

struct sqlite3;

namespace morvellan_server::persistence::sqlite {

struct StatementCache;

// A statement lent by the connection's cache: reset with no bindings when lent, and reset again
// when it goes back, so no read it made stays open.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() const { return *statement_; }
    Statement* operator->() const { return statement_; }

private:
    friend class Connection;
    CachedStatement(Statement* statement, bool* lent) : statement_(statement), lent_(lent) {}
    explicit CachedStatement(Statement&& own);

    std::optional<Statement> own_;  // when the cached one was already lent
    Statement* statement_ = nullptr;
    bool* lent_ = nullptr;
};

enum class OpenMode : std::uint8_t { ReadWriteCreate, ReadOnly };

class Connection {
public:
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    static Result<Connection> open(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate);

    // Runs every statement of a fixed script in order, stopping at the first failure. Scripts hold
    // no outside text: values always go through prepare() and bind().
    Status execute(std::string_view sql);

    Result<Statement> prepare(std::string_view sql);
    // The statement prepared once for this connection and kept (SQLite's persistent prepare), for
    // statements that run again and again. Borrowed a second time while lent, the same text is
    // prepared afresh for that borrower.
    Result<CachedStatement> cached(std::string_view sql);

    // How long a statement waits for another connection's lock (a tool writing its own database at
    // that moment) before it fails as busy. None is set at open.
    Status set_busy_timeout(std::chrono::milliseconds timeout);

    // True while a transaction is open on the connection.
    bool in_transaction() const;
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

    // The description of the last failure on this connection.
    std::string last_error() const;

    sqlite3* handle() const { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db);

    std::unique_ptr<sqlite3, Closer> db_;
    // Finalised before the handle closes: members go in reverse order.
    std::unique_ptr<StatementCache> cache_;
};

}  // namespace morvellan_server::persistence::sqlite
