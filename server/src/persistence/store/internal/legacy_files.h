// Data of older versions: the store files of an older layout moved into the data folder, and the
// JSON store of the oldest versions imported once into a new database.
#pragma once

#include <filesystem>
#include <vector>

#include "persistence/sqlite/connection.h"
#include "persistence/store/move_store_files.h"
#include "result.h"

namespace morvellan_server::persistence::store {

// Imports settings.json and threads.json of the data folder in one transaction, then renames them
// to .json.bak. A file that cannot be read, or does not parse, counts as empty.
Status import_legacy_json(sqlite::Connection& db, const std::filesystem::path& data_folder);

// Renames each existing "x.json" to "x.json.bak"; a failed rename leaves the file as it is.
void retire_legacy_file(const std::vector<std::filesystem::path>& paths);

}  // namespace morvellan_server::persistence::store
