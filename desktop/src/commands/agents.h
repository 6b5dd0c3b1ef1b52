// The custom-agent commands: a chat's role.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_agent_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
