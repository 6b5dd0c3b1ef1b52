// The projects table: the settings' project list, one row a project in list order.
#pragma once

#include <vector>

#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/statement.h"
#include "persistence/sqlite/transaction.h"
#include "result.h"
#include "types/project.h"

namespace morvellan_server::persistence::settings {

// id, name, path from columns 0, 1 and 2: texts, none of them NULL.
Result<types::Project> project_from_row(const sqlite::Statement& row);

// Ordered by position; the first unreadable row fails the load.
Result<std::vector<types::Project>> load_projects(sqlite::Connection& db);

// Rewrites the whole table inside the caller's transaction, positions from 0 in list order. A list
// repeating an id or a path fails on the table's constraints; the caller rolls back.
Status save_projects(sqlite::Transaction& tx, const std::vector<types::Project>& projects);

}  // namespace morvellan_server::persistence::settings
