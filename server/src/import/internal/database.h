// What the database readers share: another tool's SQLite file opened for reading only.
#pragma once

#include <chrono>
#include <filesystem>

#include "persistence/sqlite/connection.h"
#include "result.h"

namespace morvellan_server::import {

// Long enough for the tool to finish a write it is making as the import reads.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The database opened read-only (never created, never written) with kBusyTimeout.
Result<persistence::sqlite::Connection> open_database(const std::filesystem::path& path);

// Whether the path names an existing regular file, links followed.
bool regular_file_exists(const std::filesystem::path& path);

}  // namespace morvellan_server::import
