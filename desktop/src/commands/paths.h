// The questions the page asks about a path it was handed (dropped, chosen or typed): whether it is a
// folder, and what it would be as an attachment. They need no managed state.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_path_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
