// Creating folders the application owns: every folder it has to make is owner-only.
#pragma once

#include <filesystem>

#include "result.h"

namespace morvellan_server::system::fs {

// Creates the folder and its missing ancestors with mode 0700; folders that exist are left as
// they are. A path that exists but is not a folder fails.
Status create_private_folders(const std::filesystem::path& folder);

}  // namespace morvellan_server::system::fs
