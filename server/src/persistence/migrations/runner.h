// Brings a database up to the latest schema, one migration per transaction.
#pragma once

#include <cstdint>

#include "persistence/sqlite/connection.h"
#include "result.h"

namespace morvellan_server::persistence::migrations {

// Returns how many migrations the database had recorded before this call (a database made before
// migrations were recorded is first adopted from its user_version), or the failure as the full
// "Database error: ..." text. 0 means a new database. The caller holds the connection exclusively.
Result<std::uint64_t> run_migrations(sqlite::Connection& connection);

}  // namespace morvellan_server::persistence::migrations
