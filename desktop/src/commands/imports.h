// The import commands: counting another tool's conversations, and importing them as chats.
#pragma once

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands {

morvellan_server::Status register_import_commands(command_table::CommandTable& table);

}  // namespace morvellan::commands
