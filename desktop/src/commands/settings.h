// The settings commands.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

// get_settings: a copy of the current record; save_settings: the save, then the icons re-themed
// when the logo changed; default_permission_rules: the 26 rules fresh settings start with.
morvellan_server::Status register_settings_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
