// The command bodies this build has, put into the command table; every other command keeps its
// "… is not available yet" body. Both shells register them before they answer their first call.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
