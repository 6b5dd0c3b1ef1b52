// The message and turn commands: sending, stopping, and the message queued behind a reply.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_message_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
