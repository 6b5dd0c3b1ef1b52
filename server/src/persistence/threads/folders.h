// Rows of the folders table: the folders of every project, ordered by their position column.
#pragma once

#include <vector>

#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/statement.h"
#include "result.h"
#include "types/project.h"

namespace morvellan_server::persistence::threads {

// id, project_id, name: three texts, none of them NULL.
Result<types::Folder> folder_from_row(const sqlite::Statement& row);

// Over all projects, ordered by position alone; the first unreadable row fails the load.
Result<std::vector<types::Folder>> load_folders(sqlite::Connection& db);

}  // namespace morvellan_server::persistence::threads
