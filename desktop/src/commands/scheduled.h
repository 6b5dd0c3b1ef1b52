// The scheduled-task commands: saving and removing a task (inline), listing them with their
// recent runs, and running one now as a new chat.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_scheduled_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
