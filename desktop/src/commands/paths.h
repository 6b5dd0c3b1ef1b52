// The question the page asks about a path it was handed (dropped, chosen or typed): whether it is a
// folder. It needs no managed state.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_path_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
