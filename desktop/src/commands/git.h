// The files-and-git commands: a chat's checkpoints and rolling the chat back to one.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_git_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
