// The project and sidebar-folder commands.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_project_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
