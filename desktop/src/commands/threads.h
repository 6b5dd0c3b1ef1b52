// The bodies of the chat commands, given to the command table on their arms. Each reads the
// `server` state and its arguments and calls one chat operation, whose texts it passes on.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands::threads {

// Sets the bodies that have landed; the other chat commands keep "not available yet".
morvellan_server::Status register_bodies(command_table::CommandTable& table);

}  // namespace morvellan::commands::threads
