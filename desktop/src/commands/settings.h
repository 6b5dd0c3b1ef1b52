// The settings commands.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

// save_settings: the save, then the icons re-themed when the logo changed.
morvellan_server::Status register_settings_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
