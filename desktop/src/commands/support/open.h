// Handing a path to another program: its default program, a folder in the file manager, a code
// editor. Each runs on the calling task's thread.
#pragma once

#include <filesystem>
#include <string>

#include "command_table/state.h"
#include "result.h"

namespace morvellan::commands::support {

// Opens the path with its default program.
morvellan_server::Status open_path(const command_table::AppHandle& app, const std::filesystem::path& path);

// Makes the folder and its missing parents, then opens it.
morvellan_server::Status open_folder(const command_table::AppHandle& app, const std::filesystem::path& folder);

// Starts the first code editor found on the folder joined with the file.
morvellan_server::Status open_in_code_editor(const command_table::AppHandle& app, const std::string& folder,
                                             const std::string& file);

}  // namespace morvellan::commands::support
