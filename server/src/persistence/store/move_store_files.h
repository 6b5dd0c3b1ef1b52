// The store files of an older layout moved into the data folder; set-up runs it before the store
// opens.
#pragma once

#include <filesystem>

#include "result.h"

namespace morvellan_server::persistence::store {

// Moves morvellan.db with its -wal and -shm files and the older JSON stores from `old_folder` into
// `new_folder`, unless the new folder already holds a database. The database moves last: once it
// is in the new folder, everything it needs is there too. The old folder is removed when empty.
Status move_store_files(const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

}  // namespace morvellan_server::persistence::store
