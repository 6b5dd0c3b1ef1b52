// Data of older versions: the store files of an older layout moved into the data folder, and the
// JSON store of the oldest versions imported once into a new database.
#pragma once

#include <filesystem>
#include <vector>

#include "persistence/sqlite/connection.h"
#include "result.h"

namespace morvellan_server::persistence::store {

// Moves morvellan.db with its -wal and -shm files and the older JSON stores from `old_folder` into
// `new_folder`, unless the new folder already holds a database. The database moves last: once it
// is in the new folder, everything it needs is there too. The old folder is removed when empty.
Status move_store_files(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

// Imports settings.json and threads.json of the data folder in one transaction, then renames them
// to .json.bak. A file that cannot be read, or does not parse, counts as empty.
Status import_legacy_json(sqlite::Connection& db, const std::filesystem::path& data_folder);

// Renames each existing "x.json" to "x.json.bak"; a failed rename leaves the file as it is.
void retire_legacy_file(const std::vector<std::filesystem::path>& paths);

}  // namespace morvellan_server::persistence::store
