// The settings row and the project list: one Settings record in two tables.
#pragma once

#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/transaction.h"
#include "result.h"
#include "settings/settings.h"

namespace morvellan_server::persistence::settings {

// The stored record with the load fixes applied and its projects from the projects table. A row
// that does not read as settings is kept under the app_state key "unreadable_settings" and the
// defaults take its place; only database failures fail. Nothing else is written.
Result<morvellan_server::settings::Settings> load_settings(sqlite::Connection& db);

// The row (with an empty project list) and the whole projects table, inside the caller's
// transaction; the first failing statement is returned and the caller rolls back.
Status save_settings(sqlite::Transaction& tx, const morvellan_server::settings::Settings& settings);

}  // namespace morvellan_server::persistence::settings
