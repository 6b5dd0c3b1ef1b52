// A transaction that rolls back unless it was committed.
#pragma once

#include "persistence/sqlite/connection.h"
#include "result.h"

namespace morvellan_server::persistence::sqlite {

class Transaction {
public:
    // "BEGIN DEFERRED" on the connection.
    static Result<Transaction> begin(Connection& connection);

    Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Rolls back what is not committed; a failing rollback is ignored, as nothing more can be done.
    ~Transaction();

    Status commit();
    void rollback();

    Connection& connection() { return *connection_; }

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}

    Connection* connection_ = nullptr;
};

// "BEGIN DEFERRED", the body (Status(Transaction&)), "COMMIT"; on any failure the transaction
// rolls back and the first failure is returned as the database layer reported it.
template <class Body>
Status run_in_transaction(Connection& connection, Body&& body) {
    auto tx = MV_TRY(Transaction::begin(connection));
    MV_TRY(body(tx));
    return tx.commit();
}

}  // namespace morvellan_server::persistence::sqlite
