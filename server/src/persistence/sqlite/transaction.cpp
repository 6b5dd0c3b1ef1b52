#include "persistence/sqlite/transaction.h"

namespace morvellan_server::persistence::sqlite {

Result<Transaction> Transaction::begin(Connection& connection) {
    MV_TRY(connection.execute("BEGIN DEFERRED"));
    return Transaction(connection);
}

Transaction::~Transaction() {
    rollback();
}

Status Transaction::commit() {
    if (connection_ == nullptr) return fail("the transaction has already ended");
    Status s = connection_->execute("COMMIT");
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
