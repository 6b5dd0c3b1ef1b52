// The app_state table: small state that is not settings, one text a key. The store's own
// get_app_state and set_app_state take its lock; this one works on a connection its caller holds.
#pragma once

#include <string_view>

#include "persistence/sqlite/connection.h"
#include "result.h"

namespace morvellan_server::persistence::store {

// A missing key is no failure. The failure is the database layer's own, for the caller's
// transaction to report.
Status delete_app_state(sqlite::Connection& db, std::string_view key);

}  // namespace morvellan_server::persistence::store
