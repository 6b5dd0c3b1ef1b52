// The update commands: the status, a check the user asked for, and the restart into a ready update.
#pragma once

#include <cstdint>

#include "command_table/table.h"
#include "result.h"

namespace morvellan_server {
class Server;
}

namespace morvellan::commands {

morvellan_server::Status register_update_commands(command_table::CommandTable& table);

// Chats whose turn is running; an idle agent between turns does not count.
std::uint64_t running_turn_count(morvellan_server::Server& server);

}  // namespace morvellan::commands
