// The one-time move of files that older versions kept elsewhere into the current folders.
#pragma once

#include <string>
#include <vector>

#include "folders.h"

namespace morvellan_server {

// Runs every step (the database out of the configuration folder, renamed entries, the single MCP
// file split into one file per server, leftovers removed) and returns one text per failure, in the
// order they happened. Never fails as a whole; each step is idempotent, so the next launch goes on
// where this one stopped.
std::vector<std::string> migrate_old_files(const Folders& folders);

}  // namespace morvellan_server
