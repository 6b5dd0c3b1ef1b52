// The project file commands: reading, saving and previewing a project's files, opening files,
// folders and links, and watching a project for changes.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_file_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
