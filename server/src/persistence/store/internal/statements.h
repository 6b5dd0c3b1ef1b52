// Small helpers the store's operations share: one statement with bound values, and a body run
// inside one transaction. Both give their failure as the full "Database error: ..." text.
#pragma once

#include <string_view>
#include <utility>

#include "persistence/db_error.h"
#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/transaction.h"
#include "result.h"

namespace morvellan_server::persistence::store {

// Binds ?1 ... ?N to the connection's cached statement and runs it; the failure is the database
// layer's own.
template <class... A>
Status run_statement(sqlite::Connection& db, std::string_view sql, const A&... args) {
    auto st = MV_TRY(db.cached(sql));
    MV_TRY(st->bind_all(args...));
    return st->run();
}

// "BEGIN DEFERRED", the body (Status(sqlite::Transaction&)), "COMMIT"; on any failure the
// transaction rolls back and the first failure is returned.
template <class Body>
Status in_transaction(sqlite::Connection& db, Body&& body) {
    MV_TRY_WITH(sqlite::run_in_transaction(db, std::forward<Body>(body)), db_failure);
    return {};
}

// A single statement outside any transaction, with the store's error text.
template <class... A>
Status run_one(sqlite::Connection& db, std::string_view sql, const A&... args) {
    MV_TRY_WITH(run_statement(db, sql, args...), db_failure);
    return {};
}

}  // namespace morvellan_server::persistence::store
