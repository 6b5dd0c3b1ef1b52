// The skill and plugin commands: the plugins folder's listing.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_skill_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
