#include "persistence/sqlite/transaction.h"

namespace morvellan_server::persistence::sqlite {

namespace {

// Every change of the store opens and commits one: kept prepared.
Status run_cached(Connection& connection, std::string_view sql) {
    auto st = MV_TRY(connection.cached(sql));
    return st->run();
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& connection) {
    MV_TRY(run_cached(connection, "BEGIN DEFERRED"));
    return Transaction(connection);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
    if (connection_ == nullptr) return fail("the transaction has already ended");
    Status s = run_cached(*connection_, "COMMIT");
    // A COMMIT that fails may leave the transaction open (a busy database): the destructor's
    // rollback then ends it.
    if (s) connection_ = nullptr;
    return s;
}

void Transaction::rollback() {
    if (connection_ == nullptr) return;
    if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
    connection_ = nullptr;
}

}  // namespace morvellan_server::persistence::sqlite
